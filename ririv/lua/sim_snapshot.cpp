// sim.snapshot(): the simulated gateway's state at a glance, as the console shows it, read
// without any SDK call (nothing lands in the journal). Passwords and session cookies are
// left out.
//   { serial, slots, devices, interfaces, internet, modem, gps, kvpairs, ui, journal }
#include "sim_control.hpp"
#include "sim_lua.hpp"

#include <arpa/inet.h>

namespace simlua {
namespace {

// Builds one Lua table from copies of the simulator's state. l_snapshot creates the outer table
// and calls the push_ functions in turn; each expects that table on top of the stack and leaves it
// there again, with its own part stored as one or more fields. The areas are copied one after
// another, not at one instant, so a change made meanwhile may show in a later area and not in an
// earlier one. Single values go through the set_ helpers, which write to the table on top.
template <size_t N>
const char *name_of(const char *const (&names)[N], long code) {
  // With six names, codes 0 to 5 give a name; -1 and 6 give nullptr, which makes set_code write
  // the number instead.
  return code >= 0 && static_cast<size_t>(code) < N ? names[code] : nullptr;
}

// The table must be on top on entry. The pushed value moves it to -2 and lua_setfield pops the
// value, so calls can follow each other without stack bookkeeping.
void set_str(lua_State *L, const char *key, std::string_view v) {
  lua_pushlstring(L, v.data(), v.size());
  lua_setfield(L, -2, key);
}
void set_num(lua_State *L, const char *key, double v) {
  lua_pushnumber(L, v);
  lua_setfield(L, -2, key);
}
void set_bool(lua_State *L, const char *key, bool v) {
  lua_pushboolean(L, v);
  lua_setfield(L, -2, key);
}
// A known code by its name, an unknown one as the number.
template <size_t N>
void set_code(lua_State *L, const char *key, const char *const (&names)[N], long code) {
  if (const char *n = name_of(names, code))
    set_str(L, key, n);
  else
    set_num(L, key, static_cast<double>(code));
}
template <size_t N>
void set_field(lua_State *L, const char *key, const char (&f)[N]) {
  // strnlen stops at N, so an array filled to its last byte without a terminator is still read
  // whole and not past its end.
  set_str(L, key, std::string_view(f, strnlen(f, N)));
}

std::string address_text(const qm_ip_address &a) {
  char buf[INET6_ADDRSTRLEN] = "";
  // The buffer fits the longer IPv6 form, so both families share it. If the conversion fails, buf
  // keeps its initial empty string.
  inet_ntop(a.ipv6 ? AF_INET6 : AF_INET, a.addr, buf, sizeof buf);
  return buf;
}

// In this and the next three tables the position is the code: slot type 1 reads as "firmware".
// Reordering entries would change what a snapshot reports.
const char *const slot_types[] = {"bootloader", "firmware",   "cust_config",
                                  "devimage",   "dev_config", "key"};
const char *const if_types[] = {"wwan", "nic", "wlanap", "wlan", "bridge", "ipsec"};
const char *const internet_names[] = {"disconnected", "unknown", "connecting", "connected",
                                      "on-demand"};
const char *const reg_names[] = {"not_registered", "registered", "searching",
                                 "denied",         "unknown",    "roaming"};

// Each area's state is copied under its lock and pushed after: a Lua error (out of memory)
// must never leave a lock held.
void push_system(lua_State *L) {
  std::string serial;
  bool has_serial;
  std::vector<qm_slot> slots;
  {
    auto &s = ctl::system_state();
    std::lock_guard<std::mutex> g(s.m);
    serial = s.serial;
    has_serial = s.has_serial;
    slots = s.slots;
  }
  // Without a serial number the key is absent, so a script sees nil and can tell this from an
  // empty serial.
  if (has_serial) set_str(L, "serial", serial);
  lua_createtable(L, static_cast<int>(slots.size()), 0);
  int i = 0;
  for (auto &slot : slots) {
    lua_createtable(L, 0, 5);
    set_code(L, "type", slot_types, slot.type);
    set_bool(L, "active", slot.active != 0);
    set_num(L, "size", slot.size);
    set_field(L, "version", slot.version);
    set_field(L, "uid", slot.uid);
    // Lua arrays start at 1, so i is raised before it is used; the call also pops the slot's
    // table.
    lua_rawseti(L, -2, ++i);
  }
  lua_setfield(L, -2, "slots");
}

void push_devices(lua_State *L) {
  std::vector<qm_device> devices;
  {
    auto &s = ctl::device_state();
    std::lock_guard<std::mutex> g(s.m);
    devices = s.devices;
  }
  lua_createtable(L, static_cast<int>(devices.size()), 0);
  int i = 0;
  for (auto &d : devices) {
    lua_createtable(L, 0, 2);
    set_field(L, "device_name", d.device_name);
    set_field(L, "friendly_name", d.friendly_name);
    lua_rawseti(L, -2, ++i);
  }
  lua_setfield(L, -2, "devices");
}

void push_net(lua_State *L) {
  std::vector<qm_net_interface> interfaces;
  int32_t internet;
  {
    auto &s = ctl::net_state();
    std::lock_guard<std::mutex> g(s.m);
    interfaces = s.interfaces;
    internet = s.internet;
  }
  lua_createtable(L, static_cast<int>(interfaces.size()), 0);
  int i = 0;
  for (auto &n : interfaces) {
    lua_createtable(L, 0, 6);
    set_field(L, "device", n.device);
    set_code(L, "type", if_types, n.type);
    // status is a set of bits, so the two flags are tested separately and both can be true.
    set_bool(L, "enabled", n.status & QM_NET_IF_ENABLED);
    set_bool(L, "connected", n.status & QM_NET_IF_CONNECTED);
    set_str(L, "address", address_text(n.config.ip));
    lua_rawseti(L, -2, ++i);
  }
  lua_setfield(L, -2, "interfaces");
  set_code(L, "internet", internet_names, internet);
}

void push_modem(lua_State *L) {
  sim::Modem m;
  std::string phone;
  bool has_phone;
  size_t outbox;
  {
    auto &s = ctl::wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    m = s.modem;
    // p is used only while the lock is held; the phone number is copied out for later. has_phone
    // keeps "no profile" apart from a profile whose number is empty.
    const sim::SimProfile *p = ctl::sim_profile(s);
    has_phone = p != nullptr;
    if (p) phone = p->phone;
    outbox = s.outbox.size();
  }
  lua_createtable(L, 0, 10);
  set_str(L, "device", m.device);
  set_str(L, "imei", m.imei);
  set_bool(L, "up", m.up);
  set_num(L, "rssi", m.rssi);
  set_num(L, "ecio", m.ecio);
  set_code(L, "cs_state", reg_names, m.reg.cs_state);
  set_code(L, "ps_state", reg_names, m.reg.ps_state);
  set_field(L, "network_name", m.reg.network_name);
  set_field(L, "apn", m.apn.apn);
  if (has_phone) set_str(L, "phone", phone);
  set_num(L, "sim_in_use", m.sim_in_use);
  set_num(L, "outbox", static_cast<double>(outbox));
  lua_setfield(L, -2, "modem");
}

void push_gps(lua_State *L) {
  sim::GpsSettings g = ctl::gps_settings();
  lua_createtable(L, 0, 6);
  set_bool(L, "present", g.present);
  set_bool(L, "enabled", g.enabled);
  set_num(L, "interval", g.interval);
  set_num(L, "satellites", g.satellites);
  set_num(L, "track_points", static_cast<double>(g.track.size()));
  set_bool(L, "replay", !g.replay.empty());
  // The position is the track's first point. An empty track has no such element, so the key is
  // then left out and track_points is 0.
  if (!g.track.empty()) {
    lua_createtable(L, 0, 3);
    set_num(L, "lat", g.track[0].lat);
    set_num(L, "lon", g.track[0].lon);
    set_num(L, "alt", g.track[0].alt);
    lua_setfield(L, -2, "position");
  }
  set_num(L, "sentences_sent", static_cast<double>(ctl::gps_sentences_sent()));
  lua_setfield(L, -2, "gps");
}

void push_kv(lua_State *L) {
  decltype(sim::KvState::store) store;
  {
    auto &s = ctl::kv_state();
    std::lock_guard<std::mutex> g(s.m);
    store = s.store;
  }
  lua_createtable(L, 0, static_cast<int>(store.size()));
  for (auto &[ns, pairs] : store) {
    // One table per namespace, nested in the kvpairs table: a pair k = v in namespace n is read as
    // kvpairs.n.k.
    lua_createtable(L, 0, static_cast<int>(pairs.size()));
    for (auto &[k, v] : pairs) set_str(L, k.c_str(), v);
    lua_setfield(L, -2, ns.c_str());
  }
  lua_setfield(L, -2, "kvpairs");
}

void push_ui(lua_State *L) {
  // The settings also carry the password, so fields are picked one by one here.
  sim::UiSettings u = ctl::ui_settings();
  lua_createtable(L, 0, 4);
  set_num(L, "port", u.port);
  set_str(L, "user", u.user);
  set_num(L, "waiting", ctl::ui_waiting());
  // Leaves the session array on top; the next line files it in the ui table, and the one after
  // files that table in the snapshot.
  push_ui_sessions(L);
  lua_setfield(L, -2, "sessions");
  lua_setfield(L, -2, "ui");
}

int l_snapshot(lua_State *L) {
  lua_createtable(L, 0, 12);
  push_system(L);
  push_devices(L);
  push_net(L);
  push_modem(L);
  push_gps(L);
  push_kv(L);
  push_ui(L);
  set_num(L, "journal", static_cast<double>(ririv_sim_call_count()));
  return 1;
}

Function snapshot("snapshot", l_snapshot);

}  // namespace
}  // namespace simlua
