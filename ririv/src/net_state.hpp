// State of the simulated gateway's network area, shared with the wireless LAN area and the
// control interface.
#pragma once

#include "sim_core.hpp"

#include <chrono>
#include <map>

namespace sim {

// A data counter counts while its interface is connected and counting is enabled. What it
// shows is a base (set by configure, zeroed by a reset) plus traffic at a fixed rate over the
// time counted so far.
struct DataCounter {
  bool enabled = false;
  qm_net_datacounter_stats base{};
  uint64_t counted_us = 0;
  std::chrono::steady_clock::time_point since{};
  bool running = false;
};

struct NetState {
  NetState();
  void defaults();

  // Callers hold m for everything below.
  qm_net_interface *find(std::string_view name);
  // The WAN-zone interface that a connect uses: the first one enabled and configured.
  qm_net_interface *wan_uplink();
  // Brings every counter up to now and starts or stops it as its interface's state says.
  void settle();
  qm_net_datacounter_stats stats(const std::string &name);

  std::mutex m;
  std::vector<qm_net_interface> interfaces;
  std::map<std::string, DataCounter, std::less<>> counters;
  int32_t internet;
  std::string active;       // the interface that carries the connection
  uint64_t generation = 0;  // bumped by every connect and disconnect, so that stale steps stop
  int latency_ms;           // how long the SDK's worker-capable calls take
};

NetState &net_state();
// Sends status to every registered internet-events callback; call on an SDK thread.
void report_internet(int32_t status);
// The time one of the calls that the binding offers as worker requests takes.
void call_latency();

Value A(const qm_ip_address &a);
void describe(Value &v, const qm_net_ifconfig &c);

}  // namespace sim
