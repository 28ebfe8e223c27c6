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
  int pending_slot;  // index of a freshly installed firmware slot, active after a reset; -1
};

SystemState &system_state();
void describe(Value &v, const qm_slot &s);
// Puts a verified firmware image into the backup firmware slot (the first inactive one).
int install_firmware(const std::string &version, int32_t size);

}  // namespace sim
