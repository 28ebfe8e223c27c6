// State of the simulated gateway's cellular modem, shared by its SMS part and the control
// interface.
#pragma once

#include "sim_core.hpp"

#include <deque>

namespace sim {

// What a SIM brings: its identity and the network the modem registers on with it.
struct SimProfile {
  std::string imsi, iccid, phone;
  std::string network_name;
  int32_t plmn = 0;
  int32_t system_type = 0;
  bool roaming = false;
  uint8_t preferred = 1, roaming_flag = 0, forbidden = 0, home = 1;
  int32_t lac = 0, tac = 0, cell_id = 0;
};

// One message handed to qm_sms_send, as the SDK decoded it.
struct SentSms {
  std::string device;
  std::string pdu;          // the bytes as given
  std::string destination;  // "+" and digits for an international number
  bool looped_back = false;
};

struct Modem {
  std::string device;  // the active primary device
  std::string imei, meid, serial;
  int32_t mode = QM_WWAN_MODE_UMTS;
  int8_t rssi = 0, ecio = 0;  // while registered; varies a little from call to call
  bool fixed_signal = false;  // configured raw values are reported as they are
  SimProfile sims[2];
  int32_t sim_choice = QM_WWAN_SIM_1;  // as configured (any raw value)
  int32_t sim_in_use = QM_WWAN_SIM_1;  // 1 or 2, or a raw value from configure
  bool automatic = true;
  qm_wwan_reg_state reg{};
  bool up = true;  // false while rebooting: identity queries are busy
  qm_wwan_network_settings apn{};
  std::string smsc;
  int register_ms = 20;  // searching before registered
  int reboot_ms = 40;    // down before searching
};

struct WwanState {
  WwanState();
  void defaults();

  // Callers hold m for everything below.
  bool is(const char *device) const { return device && modem.device == device; }
  const SimProfile *sim() const;               // the SIM in use; null for a raw value out of range
  qm_wwan_reg_state registered_state() const;  // what registration with the SIM gives

  std::mutex m;
  Modem modem;
  unsigned signal_turn = 0;
  std::vector<SentSms> outbox;  // the latest outbox_max messages
};
inline constexpr size_t outbox_max = 1000;

WwanState &wwan_state();

// Registered, at home or roaming, for calls or for data.
inline bool attached(int32_t code) { return code == QM_WWAN_REGISTERED || code == QM_WWAN_ROAMING; }
inline bool attached_state(const qm_wwan_reg_state &r) {
  return attached(r.cs_state) || attached(r.ps_state);
}

// Sends state to every registration-state callback of device; call on an SDK thread.
void report_reg_state(const std::string &device, const qm_wwan_reg_state &state);
// The modem's registration drops (after down_ms when reboot) and comes back: the steps
// run on the SDK's event thread and are reported as they happen.
void reregister(bool reboot);
// Sends length bytes (length may be any value, pdu NULL) from the device name to every
// receive callback registered for device; call on an SDK thread. null_context passes a
// NULL context instead of the registration's.
void report_sms(const std::string &device, const std::string &name, int length, const void *pdu,
                bool null_context = false);
// n messages at once, text(i) giving each one's bytes, for load tests.
void report_sms_burst(const std::string &device, long n,
                      const std::function<std::string_view(long)> &text);

void describe(Value &v, const qm_wwan_network_settings &s);

// How many registrations the SDK holds, for checks that none is left behind.
size_t reg_state_registrations();
size_t sms_registrations();

}  // namespace sim
