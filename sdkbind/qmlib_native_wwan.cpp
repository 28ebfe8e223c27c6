// sdkbind "wwan": Cellular modem: identity, status, registration, APN, SIM.
#include "qmlib_native.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr const char *reg_state_mt = "reg_state_listener.proc";

const char *const switchoptions[] = {"auto", "sim1", "sim2", nullptr};
const char *const auth_types[] = {"none", "pap", "chap", "auto", nullptr};

// ---- names and tables ----

void push_creg_status(lua_State *L, int32_t code) {
  static const char *const names[] = {"not_registered", "registered", "searching",
                                      "denied",         "unknown",    "roaming"};
  lua_pushstring(L, code >= 0 && code <= 5 ? names[code] : "unknown");
}

void push_wwan_system(lua_State *L, uint32_t bits) {
  struct Test {
    uint32_t mask;
    const char *name;
  };
  static const Test tests[] = {{0x8000, "EVDO REV A"}, {0x4000, "EVDO REL0"}, {0x2000, "EVDO"},
                               {0x1000, "CDMA"},       {0x0400, "LTE"},       {0x0B00, "HSPA+"},
                               {0x00E0, "HSPA"},       {0x0010, "WCDMA"},     {0x0008, "EDGE"},
                               {0x0004, "GPRS"},       {0x0002, "GSM"},       {0x0001, "none"}};
  bits &= 0xFFFF;
  for (auto &t : tests)
    if (bits & t.mask) {
      lua_pushstring(L, t.name);
      return;
    }
  lua_pushstring(L, "unknown");
}

// An index of the SIM option list; anything outside it is named "unknown", never read.
void push_sim_name(lua_State *L, int index) {
  lua_pushstring(L, index >= 0 && index <= 2 ? switchoptions[index] : "unknown");
}

void push_reg_state(lua_State *L, const qm_wwan_reg_state &s) {
  lua_createtable(L, 0, 4);
  push_creg_status(L, s.cs_state);
  lua_setfield(L, -2, "cs_state");
  push_creg_status(L, s.ps_state);
  lua_setfield(L, -2, "ps_state");
  push_wwan_system(L, static_cast<uint32_t>(s.system_type));
  lua_setfield(L, -2, "system_type");
  set_nstring(L, "network_name", s.network_name, sizeof s.network_name);
}

void set_flag(lua_State *L, const char *key, uint8_t v) {
  lua_pushboolean(L, v != 0);
  lua_setfield(L, -2, key);
}

void push_nw_selection_mode(lua_State *L, uint8_t automatic, const qm_wwan_network_info &n) {
  lua_createtable(L, 0, 8);
  set_flag(L, "automatic", automatic);
  set_nstring(L, "network_name", n.network_name, sizeof n.network_name);
  set_integer(L, "plmn", n.plmn);
  push_wwan_system(L, n.system_type);
  lua_setfield(L, -2, "system_type");
  set_flag(L, "preferred", n.preferred);
  set_flag(L, "roaming", n.roaming);
  set_flag(L, "forbidden", n.forbidden);
  set_flag(L, "home", n.home);
}

void push_loc_info(lua_State *L, const qm_wwan_location_info &i) {
  lua_createtable(L, 0, 3);
  set_integer(L, "lac", i.lac);
  set_integer(L, "tac", i.tac);
  set_integer(L, "cell_id", i.cell_id);
}

// ---- the device name a registration is made and withdrawn with ----

// The caller's whole string, kept alive by a reference for as long as the handle, so that
// the deregistration names exactly what the registration named.
struct DeviceName {
  int ref;
  const char *text;
};

void keep_name(lua_State *L, int idx, DeviceName &n) {
  n.text = lua_tostring(L, idx);
  n.ref = sdkb::ref_function(L, idx);  // any value: the reference only keeps it alive
}

void drop_name(lua_State *L, DeviceName &n) {
  if (n.ref == LUA_NOREF) return;
  sdkb::unref(L, n.ref);
  n.text = nullptr;
}

// ---- worker requests ----

struct signal_req {
  sdkb::WorkHead head;
  char *name;
  int8_t rssi;
  int8_t ecio;
  static int work(signal_req *r) { return qm_wwan_signal_strength(r->name, &r->rssi, &r->ecio); }
  static int push(lua_State *L, signal_req *r) {
    lua_createtable(L, 0, 2);
    set_integer(L, "rssi", r->rssi);
    set_integer(L, "ecio", r->ecio);
    return 1;
  }
};

struct reg_req {
  sdkb::WorkHead head;
  char *name;
  qm_wwan_reg_state state;
  static int work(reg_req *r) { return qm_wwan_get_reg_state(r->name, &r->state); }
  static int push(lua_State *L, reg_req *r) {
    push_reg_state(L, r->state);
    return 1;
  }
};

struct nw_req {
  sdkb::WorkHead head;
  char *name;
  uint8_t automatic;
  qm_wwan_network_info network;
  static int work(nw_req *r) {
    return qm_wwan_get_nw_selection_mode(r->name, &r->automatic, &r->network);
  }
  static int push(lua_State *L, nw_req *r) {
    push_nw_selection_mode(L, r->automatic, r->network);
    return 1;
  }
};

struct loc_req {
  sdkb::WorkHead head;
  char *name;
  qm_wwan_location_info *info;
  static int work(loc_req *r) { return qm_wwan_get_location_info(r->name, &r->info); }
  static int push(lua_State *L, loc_req *r) {
    if (r->info)
      push_loc_info(L, *r->info);
    else
      lua_pushnil(L);
    return 1;
  }
  static void release(loc_req *r) { free(r->info); }
};

struct sim_req {
  sdkb::WorkHead head;
  int first;
  int second;
  static int work(sim_req *r) { return qm_wwan_get_sim_switch(&r->first, &r->second); }
  static int push(lua_State *L, sim_req *r) {
    push_sim_name(L, r->first);
    push_sim_name(L, r->second);
    return 2;
  }
};

struct apn_req {
  sdkb::WorkHead head;
  char *name;
  qm_wwan_network_settings *settings;
  static int work(apn_req *r) { return qm_wwan_get_network_settings(r->name, &r->settings); }
  static int push(lua_State *L, apn_req *r) {
    if (r->settings)
      lua_pushnstring(L, r->settings->apn, sizeof r->settings->apn);
    else
      lua_pushnil(L);
    return 1;
  }
  static void release(apn_req *r) { free(r->settings); }
};

// ---- registration state notifications: latest-value slot ----

struct reg_slot {
  qm_wwan_reg_state state;
  int device_ref;  // the handle's name, for the delivery; set before the SDK sees the slot
};

struct reg_state_listener {
  using Container = reg_slot;
  sdkb::Bridge bridge;
  DeviceName device;
};

void reg_state_listener_cb(const char *, const qm_wwan_reg_state *state, void *context) {
  if (!state || !context) return;
  sdkb::slot_store<reg_slot>(context, [&](reg_slot &s) { s.state = *state; });
}

int push_reg_event(lua_State *L, const reg_slot &s) {
  sdkb::push_ref(L, s.device_ref);
  push_reg_state(L, s.state);
  return 2;
}

int deregister_reg_state(reg_state_listener *h) {
  return qm_wwan_deregister_reg_state_notification(h->device.text, reg_state_listener_cb,
                                                   sdkb::sdk_context(h));
}

int reg_state_listener_free(lua_State *L) {
  if (!sdkb::is_handle(L, 1, reg_state_mt)) return 0;
  auto *h = static_cast<reg_state_listener *>(lua_touserdata(L, 1));
  sdkb::finalise_listener<reg_state_listener, deregister_reg_state>(L, reg_state_mt);
  drop_name(L, h->device);
  return 0;
}

// ---- identity and status ----

using string_query = int (*)(const char *, char **);

int get_dev_string(lua_State *L, string_query query) {
  const char *device = check_name(L, 1, "device name");
  char *text = nullptr;
  int status = query(device, &text);
  int n;
  if (status == QM_STATUS_OK) {
    lua_pushnil(L);
    lua_pushstring(L, text);  // NULL gives nil
    n = 2;
  } else {
    n = push_qm_status(L, status);
  }
  free(text);
  return n;
}

int _qm_wwan_get_active_primary_dev(lua_State *L) {
  char *device = nullptr;
  int status = qm_wwan_get_active_primary_dev(&device);
  int n;
  if (status == QM_STATUS_OK) {
    lua_pushnil(L);
    lua_pushstring(L, device);
    n = 2;
  } else {
    n = push_qm_status(L, status);
  }
  free(device);
  return n;
}

int _qm_wwan_get_imsi(lua_State *L) { return get_dev_string(L, qm_wwan_get_imsi); }
int _qm_wwan_get_iccid(lua_State *L) { return get_dev_string(L, qm_wwan_get_iccid); }
int _qm_wwan_get_meid(lua_State *L) { return get_dev_string(L, qm_wwan_get_meid); }
int _qm_wwan_get_imei(lua_State *L) { return get_dev_string(L, qm_wwan_get_imei); }
int _qm_wwan_get_serial(lua_State *L) { return get_dev_string(L, qm_wwan_get_serial); }

int _qm_wwan_get_phone_number(lua_State *L) { return get_dev_string(L, qm_wwan_get_phone_number); }

int _qm_wwan_get_mode(lua_State *L) {
  const char *device = check_name(L, 1, "device name");
  int mode = -1;
  int status = qm_wwan_get_mode(device, &mode);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  lua_pushstring(L, mode == 0 ? "cdma" : mode == 1 ? "umts" : "unknown");
  return 2;
}

// The device name is copied whole: a cut name would query another device, or none.
int _qm_wwan_signal_strength(lua_State *L) {
  const char *device = check_name(L, 1, "device name");
  luaL_checktype(L, 2, LUA_TFUNCTION);
  auto *r = sdkb::new_named_request<signal_req>(L, 2, device);
  return sdkb::queue_request(L, r, sdkb::required_fn);
}

int _qm_wwan_modem_reboot(lua_State *L) { return push_qm_status(L, qm_wwan_modem_reboot()); }

// ---- registration state notifications ----

int _qm_wwan_register_reg_state_notification(lua_State *L) {
  check_name(L, 1, "device name");
  luaL_checktype(L, 2, LUA_TFUNCTION);
  auto *h = sdkb::new_listener<reg_state_listener>(L, 2, reg_state_mt, reg_state_listener_free,
                                                   sdkb::slot_deliver<reg_slot, push_reg_event>);
  h->device.ref = LUA_NOREF;
  keep_name(L, 1, h->device);
  sdkb::container(h).device_ref = h->device.ref;
  return sdkb::listener_result(L, h->bridge,
                               qm_wwan_register_reg_state_notification(
                                   h->device.text, reg_state_listener_cb, sdkb::sdk_context(h)));
}

int _qm_wwan_deregister_reg_state_notification(lua_State *L) {
  return sdkb::stop_listener<reg_state_listener, deregister_reg_state>(L, reg_state_mt);
}

// ---- registration, network, cell, SIM ----

int _qm_wwan_get_reg_state(lua_State *L) {
  const char *device = check_name(L, 1, "device name");
  if (lua_type(L, 2) == LUA_TFUNCTION)
    return sdkb::queue_request(L, sdkb::new_named_request<reg_req>(L, 2, device),
                               sdkb::optional_fn);
  qm_wwan_reg_state state{};
  int status = qm_wwan_get_reg_state(device, &state);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  push_reg_state(L, state);
  return 2;
}

int _qm_wwan_get_nw_selection_mode(lua_State *L) {
  const char *device = check_name(L, 1, "device name");
  if (lua_type(L, 2) == LUA_TFUNCTION)
    return sdkb::queue_request(L, sdkb::new_named_request<nw_req>(L, 2, device), sdkb::optional_fn);
  uint8_t automatic = 0;
  qm_wwan_network_info network{};
  int status = qm_wwan_get_nw_selection_mode(device, &automatic, &network);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  push_nw_selection_mode(L, automatic, network);
  return 2;
}

int _qm_wwan_get_location_info(lua_State *L) {
  const char *device = check_name(L, 1, "device name");
  if (lua_type(L, 2) == LUA_TFUNCTION)
    return sdkb::queue_request(L, sdkb::new_named_request<loc_req>(L, 2, device),
                               sdkb::optional_fn);
  qm_wwan_location_info *info = nullptr;
  int status = qm_wwan_get_location_info(device, &info);
  int n;
  if (status != QM_STATUS_OK) {
    n = push_qm_status(L, status);
  } else {
    lua_pushnil(L);
    if (info)
      push_loc_info(L, *info);
    else
      lua_pushnil(L);
    n = 2;
  }
  free(info);
  return n;
}

int _qm_wwan_get_sim_switch(lua_State *L) {
  if (lua_type(L, 1) == LUA_TFUNCTION)
    return sdkb::queue_request(L, sdkb::new_request<sim_req>(L, 1), sdkb::optional_fn);
  int first = -1, second = -1;
  int status = qm_wwan_get_sim_switch(&first, &second);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  push_sim_name(L, first);
  push_sim_name(L, second);
  return 3;
}

int _qm_wwan_set_sim_switch(lua_State *L) {
  int index = check_option(L, 1, "sim1", switchoptions);
  return push_qm_status(L, qm_wwan_set_sim_switch(index));
}

// ---- APN settings ----

int _qm_wwan_get_apn(lua_State *L) {
  const char *device = check_name(L, 1, "device name");
  if (lua_type(L, 2) == LUA_TFUNCTION)
    return sdkb::queue_request(L, sdkb::new_named_request<apn_req>(L, 2, device),
                               sdkb::optional_fn);
  qm_wwan_network_settings *settings = nullptr;
  int status = qm_wwan_get_network_settings(device, &settings);
  int n;
  if (status != QM_STATUS_OK) {
    n = push_qm_status(L, status);
  } else {
    lua_pushnil(L);
    if (settings)
      lua_pushnstring(L, settings->apn, sizeof settings->apn);
    else
      lua_pushnil(L);
    n = 2;
  }
  free(settings);
  return n;
}

// A text value into its field; one that does not fit with its terminator, or holds a NUL,
// is refused, as a cut name or password would configure something other than what was asked.
template <size_t N>
void put_setting(lua_State *L, const char *key, char (&field)[N]) {
  int t = lua_type(L, -1);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) luaL_error(L, "%s key must be a string", key);
  size_t len;
  const char *v = lua_tolstring(L, -1, &len);  // the value only: the key stays as it is
  if (len > N - 1) luaL_error(L, "%s key is too long", key);
  if (strnlen(v, len) != len) luaL_error(L, "%s key holds a NUL", key);
  memset(field, 0, N);
  memcpy(field, v, len);
}

int _qm_wwan_set_apn(lua_State *L) {
  const char *device = check_name(L, 1, "device name");
  if (!lua_istable(L, 2)) return luaL_error(L, "setAPN must be a table");
  qm_wwan_network_settings s;
  memset(&s, 0, sizeof s);
  s.auth = QM_WWAN_AUTH_AUTO;
  lua_pushnil(L);
  while (lua_next(L, 2)) {
    // Only string keys: converting a number key in place would break the traversal.
    if (lua_type(L, -2) != LUA_TSTRING) return luaL_error(L, "non string key in set APN table");
    size_t klen;
    const char *k = lua_tolstring(L, -2, &klen);
    std::string_view key(k, klen);  // exact: "apn\0x" is not "apn"
    if (key == "apn") {
      put_setting(L, "apn", s.apn);
    } else if (key == "usr") {
      put_setting(L, "usr", s.usr);
    } else if (key == "pwd") {
      put_setting(L, "pwd", s.pwd);
    } else if (key == "auth") {
      int t = lua_type(L, -1);
      if (t != LUA_TSTRING && t != LUA_TNUMBER) luaL_error(L, "auth key must be a string");
      // A table field has no argument number to name: the key stands in for it.
      size_t len;
      const char *v = lua_tolstring(L, -1, &len);
      int auth = find_option(v, len, auth_types);
      if (auth < 0) luaL_error(L, "auth key: invalid option '%s'", v);
      s.auth = auth;
    }
    lua_pop(L, 1);
  }
  if ((s.auth == QM_WWAN_AUTH_PAP || s.auth == QM_WWAN_AUTH_CHAP) && (!s.usr[0] || !s.pwd[0]))
    return luaL_error(L, "username or password can not be empty with pap/chap authentication");
  if (!s.apn[0]) s.auth = QM_WWAN_AUTH_AUTO;
  printf("apn set : %s -> %s %s %d\n", device, s.apn, s.usr, static_cast<int>(s.auth));
  return push_qm_status(L, qm_wwan_set_network_settings(device, &s));
}

const luaL_Reg R[] = {
    {"getActivePrimaryDevice", _qm_wwan_get_active_primary_dev},
    {"getImsi", _qm_wwan_get_imsi},
    {"getIccid", _qm_wwan_get_iccid},
    {"getMeid", _qm_wwan_get_meid},
    {"getImei", _qm_wwan_get_imei},
    {"getSerial", _qm_wwan_get_serial},
    {"getSignalStrength", _qm_wwan_signal_strength},
    {"getPhoneNumber", _qm_wwan_get_phone_number},
    {"getMode", _qm_wwan_get_mode},
    {"registerRegStateNotification", _qm_wwan_register_reg_state_notification},
    {"deregisterRegStateNotification", _qm_wwan_deregister_reg_state_notification},
    {"getNwSelectionMode", _qm_wwan_get_nw_selection_mode},
    {"getRegState", _qm_wwan_get_reg_state},
    {"getAPN", _qm_wwan_get_apn},
    {"setAPN", _qm_wwan_set_apn},
    {"modemReboot", _qm_wwan_modem_reboot},
    {"currentSIM", _qm_wwan_get_sim_switch},
    {"switchSIM", _qm_wwan_set_sim_switch},
    {"getBSLocationInfo", _qm_wwan_get_location_info},
    {nullptr, nullptr},
};

}  // namespace

void qmlib_wwan_init(lua_State *L) { qmlib_add_subtable(L, "wwan", R, 19); }

void qmlib_wwan_free(lua_State *L) {
  sdkb::withdraw_listeners<reg_state_listener, deregister_reg_state>(L, reg_state_mt);
}
