// State of the simulated gateway's system area, shared with the control interface.
#pragma once

#include "sim_core.hpp"

namespace sim {

struct SystemState {
  SystemState();
  void defaults();

  std::mutex m;
  std::string serial;
  bool has_serial;
  std::vector<qm_slot> slots;
  bool automatic;
  int32_t wakeup;
  int power_mode;
  bool initialised;
};

QM_API SystemState &system_state();
QM_API void describe(Value &v, const qm_slot &s);

}  // namespace sim
