// sdkbind "wlan": the wireless access point (SSID, channel, authentication) and the network
// the station interface is connected to.
#include "qmlib_native.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

// Gives Lua scripts the settings of a wireless access point and a query for the network a station
// is joined to. Setters return what push_qm_status makes of the SDK status; getters push nil and
// then the values on success. Given a Lua function after their other arguments, the SSID and
// authentication calls pack those arguments into a heap request and queue it; without one they
// call the SDK directly, as the channel and station calls do in every case. Authentication types
// cross as indexes into this table, so the order of its names must match the SDK's codes.
const char *const auth_opts[] = {"OPEN",    "WEP",      "WPA PSK",      "WPA2 PSK", "WPA WPA2 PSK",
                                 "WPA ENT", "WPA2 ENT", "WPA WPA2 ENT", nullptr};
// Counts the names without the closing nullptr. It bounds both the lookup by code and the search
// by name, so it has to change together with the table.
constexpr int n_auth_opts = 8;
constexpr size_t password_max = 64;

// Truncation toward zero; negative and NaN give 0, 2^32 and beyond the largest value.
uint32_t to_u32(lua_Number n) {
  // Written as a negated test so that NaN, which fails every comparison, returns here too instead
  // of reaching the cast.
  if (!(n > 0)) return 0;
  // Converting a double outside the target's range is undefined behaviour in C++, so large values
  // are capped before the cast.
  if (n >= 4294967296.0) return UINT32_MAX;
  return static_cast<uint32_t>(n);
}

// Sets key in the table on top of the stack: 3 gives "WPA2 PSK". A code outside the table, such as
// 8 or -1, leaves the key absent, so scripts read nil.
void set_auth_name(lua_State *L, const char *key, int32_t value) {
  if (value >= 0 && value < n_auth_opts) {
    lua_pushstring(L, auth_opts[value]);
    lua_setfield(L, -2, key);
  }
}

}  // namespace

static void push_auth_params(lua_State *L, const qm_wlan_auth_params *params) {
  lua_createtable(L, 0, 2);
  set_auth_name(L, "type", params->type);
  set_nstring(L, "password", params->password, sizeof params->password);
}

// Fills params from the table at index 2: its "type" and "password" fields, each taken
// when it is a string or a number and skipped otherwise. The fields are read raw, by the
// table's absolute index, and each read leaves the stack as it found it.
static void read_auth_params(lua_State *L, qm_wlan_auth_params *params) {
  memset(params, 0, sizeof *params);
  if (!lua_istable(L, 2)) luaL_error(L, "arg 2 must be of type table");
  size_t len;
  lua_pushliteral(L, "type");
  lua_rawget(L, 2);
  if (lua_isstring(L, -1)) {
    const char *value = lua_tolstring(L, -1, &len);
    int i = find_option(value, len, auth_opts);
    if (i < 0) luaL_argerror(L, 2, lua_pushfstring(L, gw::invalid_option, value));
    params->type = i;
  }
  lua_pop(L, 1);
  lua_pushliteral(L, "password");
  lua_rawget(L, 2);
  if (lua_isstring(L, -1)) {
    const char *value = lua_tolstring(L, -1, &len);
    memcpy(params->password, value, len < password_max ? len : password_max);
  }
  lua_pop(L, 1);
}

// ---- worker requests ----

struct wlan_req {
  sdkb::WorkHead head;
  char *name;
  char *ssid;  // setSSID: the copy sent; getSSID: what the SDK returned
  uint8_t flag;
  qm_wlan_auth_params params;
  static void release(wlan_req *r) { free(r->ssid); }
};

struct wlan_set_ssid_req : wlan_req {
  static constexpr bool ordered = true;
  static int work(wlan_set_ssid_req *r) { return qm_wlan_ap_set_ssid(r->name, r->ssid, r->flag); }
};

struct wlan_get_ssid_req : wlan_req {
  static int work(wlan_get_ssid_req *r) { return qm_wlan_ap_get_ssid(r->name, &r->ssid, &r->flag); }
  static int push(lua_State *L, wlan_get_ssid_req *r) {
    if (r->ssid)
      lua_pushstring(L, r->ssid);
    else
      lua_pushnil(L);
    lua_pushinteger(L, r->flag);
    return 2;
  }
};

struct wlan_set_auth_req : wlan_req {
  static constexpr bool ordered = true;
  static int work(wlan_set_auth_req *r) { return qm_wlan_ap_set_auth_params(r->name, &r->params); }
};

struct wlan_get_auth_req : wlan_req {
  static int work(wlan_get_auth_req *r) { return qm_wlan_ap_get_auth_params(r->name, &r->params); }
  static int push(lua_State *L, wlan_get_auth_req *r) {
    push_auth_params(L, &r->params);
    return 1;
  }
};

// The request for name with the function at fn_idx, and a copy of ssid when given; raises
// (holding nothing) when out of memory.
template <class R>
static R *new_wlan_request(lua_State *L, int fn_idx, const char *name, const char *ssid = nullptr) {
  R *r = sdkb::new_named_request<R>(L, fn_idx, name);
  if (ssid) sdkb::copy_text(L, r, r->ssid, ssid);
  return r;
}

// ---- the functions ----

static int _qm_wlan_sta_get_connected_network(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  qm_wlan_network network{};
  int status = qm_wlan_sta_get_connected_network(name, &network);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  lua_createtable(L, 0, 4);
  set_nstring(L, "ssid", network.ssid, sizeof network.ssid);
  set_auth_name(L, "auth", network.auth);
  set_integer(L, "channel", network.channel);
  set_integer(L, "signal", network.signal);
  return 2;
}

// Takes ownership of ssid and frees it on success and failure alike. That has to come after
// lua_pushstring, which makes Lua's own copy.
static int push_ssid(lua_State *L, int status, char *ssid, uint8_t flag) {
  int n;
  if (status != QM_STATUS_OK) {
    n = push_qm_status(L, status);
  } else {
    lua_pushnil(L);
    if (ssid)
      lua_pushstring(L, ssid);
    else
      lua_pushnil(L);
    lua_pushinteger(L, flag);
    n = 3;
  }
  free(ssid);
  return n;
}

static int _qm_wlan_ap_set_ssid(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  const char *ssid = check_name(L, 2, "ssid");
  auto flag = static_cast<uint8_t>(to_u32(luaL_checknumber(L, 3)));
  if (lua_type(L, 4) == LUA_TFUNCTION) {
    auto *r = new_wlan_request<wlan_set_ssid_req>(L, 4, name, ssid);
    r->flag = flag;
    return sdkb::queue_request(L, r, sdkb::optional_fn);
  }
  return push_qm_status(L, qm_wlan_ap_set_ssid(name, ssid, flag));
}

static int _qm_wlan_ap_get_ssid(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  if (lua_type(L, 2) == LUA_TFUNCTION)
    return sdkb::queue_request(L, new_wlan_request<wlan_get_ssid_req>(L, 2, name),
                               sdkb::optional_fn);
  char *ssid = nullptr;
  uint8_t flag = 0;
  int status = qm_wlan_ap_get_ssid(name, &ssid, &flag);
  return push_ssid(L, status, ssid, flag);
}

static int _qm_wlan_ap_set_channel(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  auto channel = static_cast<uint16_t>(to_u32(luaL_checknumber(L, 2)));
  return push_qm_status(L, qm_wlan_ap_set_channel(name, channel));
}

static int _qm_wlan_ap_get_channel(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  uint16_t channel = 0;
  int status = qm_wlan_ap_get_channel(name, &channel);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  lua_pushinteger(L, channel);
  return 2;
}

static int _qm_wlan_ap_set_auth_params(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  qm_wlan_auth_params params;
  read_auth_params(L, &params);
  if (lua_type(L, 3) == LUA_TFUNCTION) {
    auto *r = new_wlan_request<wlan_set_auth_req>(L, 3, name);
    r->params = params;
    return sdkb::queue_request(L, r, sdkb::optional_fn);
  }
  return push_qm_status(L, qm_wlan_ap_set_auth_params(name, &params));
}

static int _qm_wlan_ap_get_auth_params(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  if (lua_type(L, 2) == LUA_TFUNCTION)
    return sdkb::queue_request(L, new_wlan_request<wlan_get_auth_req>(L, 2, name),
                               sdkb::optional_fn);
  qm_wlan_auth_params params{};
  int status = qm_wlan_ap_get_auth_params(name, &params);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  push_auth_params(L, &params);
  return 2;
}

static const luaL_Reg R[] = {
    {"getConnectedNetwork", _qm_wlan_sta_get_connected_network},
    {"setSSID", _qm_wlan_ap_set_ssid},
    {"getSSID", _qm_wlan_ap_get_ssid},
    {"setChannel", _qm_wlan_ap_set_channel},
    {"getChannel", _qm_wlan_ap_get_channel},
    {"setAuthParams", _qm_wlan_ap_set_auth_params},
    {"getAuthParams", _qm_wlan_ap_get_auth_params},
    {nullptr, nullptr},
};

void qmlib_wlan_init(lua_State *L) { qmlib_add_subtable(L, "wlan", R, 6); }

void qmlib_wlan_free(lua_State *) {}
