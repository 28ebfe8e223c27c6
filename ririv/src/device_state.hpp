// State of the simulated gateway's devices and boards, shared with the control interface.
#pragma once

#include "sim_core.hpp"

namespace sim {

struct DeviceState {
  DeviceState();
  void defaults();

  std::mutex m;
  std::vector<qm_device> devices;
  std::vector<qm_board> boards;
  // Both lists answer success with their count and no array, as a faulty SDK might.
  bool count_only = false;
};

DeviceState &device_state();
void describe(Value &v, const qm_device &d);
// Runs every notification callback with (device, event); call on an SDK thread.
void report_device(const qm_device &device, int event);
// n events within one pass over the registrations; make(i) gives the i-th device.
void report_devices(long n, int event, const std::function<const qm_device &(long)> &make);

}  // namespace sim
