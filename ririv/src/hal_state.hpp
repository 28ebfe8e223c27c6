// State of the simulated gateway's serial port hardware, shared with the control interface.
#pragma once

#include "sim_core.hpp"

#include <map>

namespace sim {

struct SerialPort {
  int32_t mode = QM_SERIAL_RS232;
  int32_t termination = 0;
  bool rs485 = false;  // the transceiver can do RS-485
};

struct HalState {
  HalState();
  void defaults();

  std::mutex m;
  std::map<std::string, SerialPort, std::less<>> ports;
};

HalState &hal_state();

}  // namespace sim
