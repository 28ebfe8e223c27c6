// Serial port hardware of the simulated gateway: /dev/ttyS1 on the mainboard is RS-232 only,
// /dev/ttyS2 has an RS-485 transceiver with switchable termination. Both start as RS-232.
#include "hal_state.hpp"
#include "store.hpp"

namespace sim {

static void describe(Value &v, const qm_serial_config &c) {
  field(v, "mode", I(c.mode));
  field(v, "termination", I(c.termination));
}

HalState::HalState() { defaults(); }

void HalState::defaults() {
  ports.clear();
  ports["/dev/ttyS1"] = SerialPort{QM_SERIAL_RS232, 0, false};
  ports["/dev/ttyS2"] = SerialPort{QM_SERIAL_RS232, 0, true};
}

HalState &hal_state() {
  static HalState &s = *new HalState;
  return s;
}

static ResetHook reset_hal = reset_to_defaults(hal_state);

// Per port: its mode and termination.
static void save_hal(StoredRows &rows) {
  auto &s = hal_state();
  std::lock_guard<std::mutex> g(s.m);
  for (auto &[port, p] : s.ports) {
    rows.emplace_back(port + ".mode", stored_int(p.mode));
    rows.emplace_back(port + ".termination", stored_int(p.termination));
  }
}

static void load_hal(const StoredRows &rows) {
  auto &s = hal_state();
  std::lock_guard<std::mutex> g(s.m);
  for (auto &[name, v] : rows) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || v.kind != Stored::Int) continue;
    auto it = s.ports.find(std::string_view(name).substr(0, dot));
    if (it == s.ports.end()) continue;
    std::string_view what = std::string_view(name).substr(dot + 1);
    if (what == "mode") it->second.mode = static_cast<int32_t>(v.i);
    if (what == "termination") it->second.termination = static_cast<int32_t>(v.i);
  }
}

static StoredArea stored_hal("hal", save_hal, load_hal);

}  // namespace sim

using sim::Rec;
using sim::S;

extern "C" {

// Answer 1 when the mode really changed: the port's driver is rebound and the port must be
// reopened. A change of termination alone takes effect at once.
int qm_hal_serial_set_config(const char *port, const qm_serial_config *config, uint32_t *answer) {
  if (!config) {
    SIM_ENTER(S(port));
    return QM_STATUS_INVALID_PARAMETER;
  }
  SIM_ENTER(S(port), Rec(*config));
  if (!port) return QM_STATUS_INVALID_PARAMETER;
  if (config->mode != QM_SERIAL_RS232 && config->mode != QM_SERIAL_RS485)
    return QM_STATUS_INVALID_PARAMETER;
  if (config->termination != 0 && config->termination != 1) return QM_STATUS_INVALID_PARAMETER;
  if (config->mode == QM_SERIAL_RS232 && config->termination) return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  auto &s = sim::hal_state();
  bool changed;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.ports.find(std::string_view(port));
    if (it == s.ports.end()) return QM_STATUS_INVALID_PARAMETER;
    sim::SerialPort &p = it->second;
    if (config->mode == QM_SERIAL_RS485 && !p.rs485) return QM_STATUS_RESOURCE_UNAVAILABLE;
    changed = p.mode != config->mode;
    p.mode = config->mode;
    p.termination = config->termination;
  }
  if (int status = sim::persist("hal")) return status;
  if (changed && answer) *answer = 1;
  return QM_STATUS_OK;
}
}
