// sim.configure{ modem = {...} }, sim.emit("regstate", device, state),
// sim.emit("sms", device, pdu [, options]), sim.sms_outbox() and sim.modem_listeners().
#include "sim_lua.hpp"
#include "sim_control.hpp"

namespace {

// Lets Lua scripts set up the simulated modem, raise registration and SMS events, and inspect sent
// messages and registrations. Configuration and `regstate` start from a copy of the shared modem
// state, overlay the fields given and store the result under the state's mutex. Events first drain
// pending work, then run their callbacks on an SDK thread with that mutex released. The objects at
// the end tie each handler to its Lua name.
const char *const reg_names[] = {"not_registered", "registered", "searching", "denied",
                                 "unknown",        "roaming",    nullptr};
const char *const sim_names[] = {"auto", "sim1", "sim2", nullptr};
const char *const auth_names[] = {"none", "pap", "chap", "auto", nullptr};

struct SystemName {
  const char *name;
  int32_t bits;
};
constexpr SystemName systems[] = {
    {"none", QM_WWAN_SYS_NONE},           {"GSM", QM_WWAN_SYS_GSM},
    {"GPRS", QM_WWAN_SYS_GPRS},           {"EDGE", QM_WWAN_SYS_EDGE},
    {"WCDMA", QM_WWAN_SYS_WCDMA},         {"HSPA", QM_WWAN_SYS_HSPA},
    {"HSPA+", QM_WWAN_SYS_HSPA_PLUS},     {"LTE", QM_WWAN_SYS_LTE},
    {"CDMA", QM_WWAN_SYS_CDMA},           {"EVDO", QM_WWAN_SYS_EVDO},
    {"EVDO REL0", QM_WWAN_SYS_EVDO_REL0}, {"EVDO REV A", QM_WWAN_SYS_EVDO_REVA}};

// Tells a field left out from one given: only nil counts as absent, so `false` is present. The
// value is popped again, leaving the caller's stack indexes valid.
bool has(lua_State *L, int idx, const char *key) {
  lua_getfield(L, idx, key);
  bool present = !lua_isnil(L, -1);
  lua_pop(L, 1);
  return present;
}

// A system name or a raw bit set.
int32_t system_type(lua_State *L, int idx, const char *key, int32_t def) {
  lua_getfield(L, idx, key);
  int32_t v = def;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    // The step through int64_t matters for a set with the top bit: 0x80000000 arrives as
    // 2147483648.0, which a double cannot convert directly to int32_t without undefined behaviour.
    // This way it wraps to -2147483648, the same bits.
    v = static_cast<int32_t>(static_cast<int64_t>(lua_tonumber(L, -1)));
  } else if (lua_type(L, -1) == LUA_TSTRING) {
    std::string_view s = lua_tostring(L, -1);
    bool found = false;
    // The match is exact and case-sensitive: "LTE" is found, "lte" ends in the error below.
    for (auto &n : systems)
      if (s == n.name) v = n.bits, found = true;
    if (!found) simlua::fail("configure: no radio system '%s'", lua_tostring(L, -1));
  } else if (!lua_isnil(L, -1)) {
    simlua::fail("configure: field '%s' must be a system name or bits", key);
  }
  lua_pop(L, 1);
  return v;
}

// A flag given as a boolean or as the raw byte.
uint8_t flag(lua_State *L, int idx, const char *key, uint8_t def) {
  lua_getfield(L, idx, key);
  // Stays in force for nil and for any type other than number or boolean. A number is cut to its
  // low byte, so 256 becomes 0.
  uint8_t v = def;
  if (lua_type(L, -1) == LUA_TNUMBER)
    v = static_cast<uint8_t>(gw::to_int64(L, -1));
  else if (lua_type(L, -1) == LUA_TBOOLEAN)
    v = lua_toboolean(L, -1) ? 1 : 0;
  lua_pop(L, 1);
  return v;
}

qm_wwan_reg_state read_reg(lua_State *L, int idx, const qm_wwan_reg_state &base) {
  simlua::check_type(L, idx, LUA_TTABLE);
  qm_wwan_reg_state r = base;
  r.cs_state = simlua::opt_enum(L, idx, "cs_state", reg_names, r.cs_state);
  r.ps_state = simlua::opt_enum(L, idx, "ps_state", reg_names, r.ps_state);
  r.system_type = system_type(L, idx, "system_type", r.system_type);
  // Without this test an absent name would still be written over the one copied from base.
  if (has(L, idx, "network_name"))
    sim::put(r.network_name, simlua::opt_string(L, idx, "network_name"));
  return r;
}

// Updates the profile in place, field by field. An error midway leaves it half changed, so the
// caller passes a profile inside its private Modem copy.
void read_profile(lua_State *L, int idx, sim::SimProfile &p) {
  simlua::check_type(L, idx, LUA_TTABLE);
  p.imsi = simlua::opt_string(L, idx, "imsi", p.imsi);
  p.iccid = simlua::opt_string(L, idx, "iccid", p.iccid);
  p.phone = simlua::opt_string(L, idx, "phone", p.phone);
  p.network_name = simlua::opt_string(L, idx, "network_name", p.network_name);
  p.plmn = static_cast<int32_t>(simlua::opt_int(L, idx, "plmn", p.plmn));
  p.system_type = system_type(L, idx, "system_type", p.system_type);
  // One Lua field feeds two members: the raw byte and the boolean derived from it. Given 2,
  // roaming_flag is 2 and roaming is true; when it is left out, both stay as they were.
  if (has(L, idx, "roaming")) {
    p.roaming_flag = flag(L, idx, "roaming", p.roaming_flag);
    p.roaming = p.roaming_flag != 0;
  }
  p.preferred = flag(L, idx, "preferred", p.preferred);
  p.forbidden = flag(L, idx, "forbidden", p.forbidden);
  p.home = flag(L, idx, "home", p.home);
  p.lac = static_cast<int32_t>(simlua::opt_int(L, idx, "lac", p.lac));
  p.tac = static_cast<int32_t>(simlua::opt_int(L, idx, "tac", p.tac));
  p.cell_id = static_cast<int32_t>(simlua::opt_int(L, idx, "cell_id", p.cell_id));
}

// Works in three stages: copy the modem under the lock, overlay the Lua fields with the lock
// released, then lock again and store. The modem can move on between the two locks, which is why
// up and reg get special care at the end.
void configure_modem(lua_State *L, int idx) {
  simlua::check_type(L, idx, LUA_TTABLE);
  auto &s = ctl::wwan_state();
  sim::Modem m;
  {
    std::lock_guard<std::mutex> g(s.m);
    m = s.modem;
  }
  // Everything is read into a copy first: a bad field changes nothing.
  m.device = simlua::opt_string(L, idx, "device", m.device);
  m.imei = simlua::opt_string(L, idx, "imei", m.imei);
  m.meid = simlua::opt_string(L, idx, "meid", m.meid);
  m.serial = simlua::opt_string(L, idx, "serial", m.serial);
  m.mode = static_cast<int32_t>(simlua::opt_int(L, idx, "mode", m.mode));
  if (has(L, idx, "rssi") || has(L, idx, "ecio")) {
    // Signed bytes: 0xB5 is given as 181 or -75 alike.
    m.rssi = static_cast<int8_t>(simlua::opt_int(L, idx, "rssi", m.rssi));
    m.ecio = static_cast<int8_t>(simlua::opt_int(L, idx, "ecio", m.ecio));
    // Giving either rssi or ecio fixes both; the one left out is held at its current value.
    // Nothing in this function clears the flag again.
    m.fixed_signal = true;
  }
  m.automatic = simlua::opt_bool(L, idx, "automatic", m.automatic);
  m.smsc = simlua::opt_string(L, idx, "smsc", m.smsc);
  m.register_ms = static_cast<int>(simlua::opt_int(L, idx, "register_ms", m.register_ms));
  m.reboot_ms = static_cast<int>(simlua::opt_int(L, idx, "reboot_ms", m.reboot_ms));
  bool sims_changed = false;
  const char *profile_keys[] = {"sim1", "sim2"};
  for (int i = 0; i < 2; i++) {
    lua_getfield(L, idx, profile_keys[i]);
    if (!lua_isnil(L, -1)) {
      read_profile(L, lua_gettop(L), m.sims[i]);
      sims_changed = true;
    }
    lua_pop(L, 1);
  }
  m.sim_choice = simlua::opt_enum(L, idx, "sim", sim_names, m.sim_choice);
  // Choosing "auto" or "sim1" puts slot 1 in use, "sim2" slot 2. This must precede the next line,
  // where an explicit sim_in_use wins: with sim = "sim2" and sim_in_use = 1 the choice is SIM 2
  // but slot 1 is in use.
  if (has(L, idx, "sim")) m.sim_in_use = m.sim_choice == QM_WWAN_SIM_2 ? 2 : 1;
  m.sim_in_use = static_cast<int32_t>(simlua::opt_int(L, idx, "sim_in_use", m.sim_in_use));
  // Merely naming one of these fields counts as a change, even when its value is the same as
  // before.
  sims_changed = sims_changed || has(L, idx, "sim") || has(L, idx, "sim_in_use");
  lua_getfield(L, idx, "apn");
  if (!lua_isnil(L, -1)) {
    int a = lua_gettop(L);
    simlua::check_type(L, a, LUA_TTABLE);
    sim::put(m.apn.apn, simlua::opt_string(L, a, "apn", m.apn.apn));
    sim::put(m.apn.usr, simlua::opt_string(L, a, "usr", m.apn.usr));
    sim::put(m.apn.pwd, simlua::opt_string(L, a, "pwd", m.apn.pwd));
    m.apn.auth = simlua::opt_enum(L, a, "auth", auth_names, m.apn.auth);
  }
  lua_pop(L, 1);
  lua_getfield(L, idx, "reg");
  bool reg_given = !lua_isnil(L, -1);
  if (reg_given) m.reg = read_reg(L, lua_gettop(L), m.reg);
  lua_pop(L, 1);

  std::lock_guard<std::mutex> g(s.m);
  // What a reboot or SIM change in progress moves on stays its own.
  bool up = s.modem.up;
  // Read from the live state, not from m, whose copy dates from the first lock and may be out of
  // date by now.
  qm_wwan_reg_state reg = s.modem.reg;
  // Has to come before the call to registered_state below, which is handed the whole state and
  // should find the new profiles and SIM choice in it.
  s.modem = m;
  s.modem.up = up;
  if (!reg_given) s.modem.reg = reg;
  // A new SIM setup registers at once, quietly, unless the state is given too.
  if (sims_changed && !reg_given) s.modem.reg = ctl::registered_state(s);
}

// emit("regstate", device, state): the modem's state (when device is the modem) becomes
// state, fields not given kept, and every registration for device hears it.
int emit_regstate(lua_State *L) {
  // Arguments start at 2 because the event name is the first one given to emit.
  std::string device = simlua::check_string(L, 2);
  simlua::check_type(L, 3, LUA_TTABLE);
  auto &s = ctl::wwan_state();
  ctl::drain();  // registration steps still on their way land first
  qm_wwan_reg_state base;
  {
    std::lock_guard<std::mutex> g(s.m);
    base = s.modem.reg;
  }
  qm_wwan_reg_state r = read_reg(L, 3, base);
  {
    std::lock_guard<std::mutex> g(s.m);
    // For a device other than the modem nothing is stored, yet the event is still reported. Fields
    // left out of it are then filled from the modem's own state.
    if (s.modem.device == device) s.modem.reg = r;
  }
  // The lock is released by now, so a callback that leads back to the modem state does not
  // deadlock on it. The lambda borrows device and r by reference and must therefore finish before
  // this function returns.
  ctl::run_on_sdk_thread([&] { ctl::report_reg_state(device, r); });
  return 0;
}

// emit("sms", device, pdu [, { name =, length =, null_pdu =, null_context = }]): the receive
// callbacks for device get pdu; the options make the SDK pass what a faulty one might.
int emit_sms(lua_State *L) {
  std::string device = simlua::check_string(L, 2);
  size_t n;
  const char *p = simlua::check_string(L, 3, &n);
  // Built from pointer and length, so zero bytes inside the PDU survive.
  std::string pdu(p, n), name = device;
  // Only the length reported to the callbacks; the option changes this number and never the
  // buffer. A 20-byte pdu with length = 200 is announced as 200 bytes while pdu still holds 20.
  int length = static_cast<int>(n);
  bool null_pdu = false, null_context = false;
  if (lua_istable(L, 4)) {
    name = simlua::opt_string(L, 4, "name", name);
    length = static_cast<int>(simlua::opt_int(L, 4, "length", length));
    null_pdu = simlua::opt_bool(L, 4, "null_pdu");
    null_context = simlua::opt_bool(L, 4, "null_context");
  }
  ctl::drain();
  ctl::run_on_sdk_thread([&] {
    ctl::report_sms(device, name, length, null_pdu ? nullptr : pdu.data(), null_context);
  });
  return 0;
}

// The messages handed to qm_sms_send since the last reset, oldest first.
int l_sms_outbox(lua_State *L) {
  std::vector<sim::SentSms> out;
  {
    auto &s = ctl::wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    // Copied so that the mutex is not held while the Lua tables are built, which allocates and can
    // raise an error.
    out = s.outbox;
  }
  lua_createtable(L, static_cast<int>(out.size()), 0);
  int i = 0;
  for (auto &m : out) {
    lua_createtable(L, 0, 4);
    lua_pushlstring(L, m.device.data(), m.device.size());
    lua_setfield(L, -2, "device");
    lua_pushlstring(L, m.pdu.data(), m.pdu.size());
    lua_setfield(L, -2, "pdu");
    lua_pushlstring(L, m.destination.data(), m.destination.size());
    lua_setfield(L, -2, "destination");
    lua_pushboolean(L, m.looped_back);
    lua_setfield(L, -2, "looped_back");
    // Pre-increment makes the list start at index 1, as Lua expects. The call also pops the
    // message table, so the list is back on top for the next round and for the return.
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

// How many registration-state and SMS receive registrations the SDK holds.
int l_modem_listeners(lua_State *L) {
  lua_pushinteger(L, static_cast<lua_Integer>(ctl::reg_state_registrations()));
  lua_pushinteger(L, static_cast<lua_Integer>(ctl::sms_registrations()));
  return 2;
}

simlua::Configure modem("modem", configure_modem);
simlua::Emit regstate("regstate", emit_regstate);
simlua::Emit sms("sms", emit_sms);
simlua::Function outbox("sms_outbox", l_sms_outbox);
simlua::Function listeners("modem_listeners", l_modem_listeners);

}  // namespace
