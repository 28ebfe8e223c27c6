// The control module's one door into the simulator (ririv_sim.so, ririv/lua). The state
// lives once per process, in libririv.so, which exports only the SDK's C API and
// ririv_sim.h: the functions the control module calls reach it through one table that
// ririv_sim_control() hands out, whose layout is this build's own (a module of another
// build gets NULL). The records are shared as declared in the state headers below.
#pragma once

#include "device_state.hpp"
#include "gps_state.hpp"
#include "hal_state.hpp"
#include "kvpair_state.hpp"
#include "monotonic.hpp"
#include "net_state.hpp"
#include "ririv_sim.h"
#include "sim_core.hpp"
#include "store.hpp"
#include "system_state.hpp"
#include "time_state.hpp"
#include "ui_state.hpp"
#include "upgrade_state.hpp"
#include "wlan_state.hpp"
#include "wwan_state.hpp"

#include <cstdlib>
#include <utility>

// Every function of namespace sim that the control module calls; X(name) each.
// clang-format off
#define SIM_CONTROL_FUNCTIONS(X)                                                              \
  X(calls) X(calls_since) X(check_recording) X(clock_now) X(clock_set) X(crc32)               \
  X(days_from_civil) X(deregistration_waits) X(device_state) X(drain) X(gps_demand)           \
  X(gps_sentences_sent) X(gps_settings) X(hal_state) X(kv_state) X(kv_store) X(mark_sdk_thread) \
  X(monotonic_ns) X(net_state) X(persist_all) X(post) X(reg_state_registrations)              \
  X(release_stalled) X(report_device) X(report_devices) X(report_internet) X(report_kvpair)   \
  X(report_nmea) X(report_ntp) X(report_reg_state) X(report_sms) X(report_sms_burst)          \
  X(run_on_sdk_thread) X(set_deregistration_waits) X(set_gps_settings) X(set_reset_action)   \
  X(set_time_settings) X(sms_registrations) X(stall_callbacks) X(stalled_callbacks)           \
  X(store_set_path) X(system_state) X(time_settings) X(ui_configure) X(ui_port)               \
  X(ui_close_session) X(ui_open_session) X(ui_report_session) X(ui_request)    \
  X(ui_sessions) X(ui_settings) X(ui_stats) X(ui_waiting) X(upgrade_state)            \
  X(valid_date) X(wake_journal_readers) X(wlan_state) X(wwan_state)
// clang-format on

namespace sim {

// Bumped whenever the list or a signature changes.
inline constexpr unsigned control_version = 2;

struct Control {
#define SIM_CONTROL_MEMBER(name) decltype(&sim::name) name;
  SIM_CONTROL_FUNCTIONS(SIM_CONTROL_MEMBER)
#undef SIM_CONTROL_MEMBER
  decltype(&NetState::settle) settle;
  decltype(&WwanState::sim) sim_profile;
  decltype(&WwanState::registered_state) registered_state;
};

}  // namespace sim

// The control module's side: ctl::name(args...) calls sim::name through the table.
namespace ctl {

inline const sim::Control &control() {
  static const sim::Control *table =
      static_cast<const sim::Control *>(ririv_sim_control(sim::control_version));
  if (!table) abort();  // a control module of another build than the library
  return *table;
}

#define SIM_CONTROL_FORWARD(name)                                  \
  inline constexpr auto name = [](auto &&...a) -> decltype(auto) { \
    return control().name(std::forward<decltype(a)>(a)...);        \
  };
SIM_CONTROL_FUNCTIONS(SIM_CONTROL_FORWARD)
#undef SIM_CONTROL_FORWARD

inline void settle(sim::NetState &s) { (s.*control().settle)(); }
inline const sim::SimProfile *sim_profile(const sim::WwanState &s) {
  return (s.*control().sim_profile)();
}
inline qm_wwan_reg_state registered_state(const sim::WwanState &s) {
  return (s.*control().registered_state)();
}

}  // namespace ctl
