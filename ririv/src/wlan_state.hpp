// State of the simulated gateway's wireless LAN area, shared with the control interface.
#pragma once

#include "sim_core.hpp"

#include <map>

namespace sim {

struct AccessPoint {
  std::string ssid;
  uint8_t flag = 0;
  uint16_t channel = 0;
  qm_wlan_auth_params auth{};
};

struct WlanState {
  WlanState();
  void defaults();

  std::mutex m;
  std::map<std::string, AccessPoint, std::less<>> aps;
  // Stations and the network each is connected to; a station not listed is not connected.
  std::map<std::string, qm_wlan_network, std::less<>> stations;
};

WlanState &wlan_state();
void describe(Value &v, const qm_wlan_auth_params &p);

}  // namespace sim
