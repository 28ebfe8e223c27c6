// The sdkbind module: entry, registration, status results, teardown and system control.
#include "qmlib_native.hpp"

#include <climits>
#include <cstdlib>

namespace {

const char *const status_names[] = {
    nullptr,
    "QM_STATUS_ERROR",
    "QM_STATUS_RESOURCE_BUSY",
    "QM_STATUS_INVALID_PARAMETER",
    "QM_STATUS_RESOURCE_UNAVAILABLE",
};

const char *const slot_kinds[] = {"bootloader", "firmware", "cust_config",
                                  "devimage",   "dev_config", "key"};

const char *const pdopts[] = {"none", "ignition", "timedwait", "igntwait", nullptr};

}  // namespace

int push_qm_status(lua_State *L, int status) {
  if (status == QM_STATUS_OK) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushboolean(L, 1);
  lua_pushstring(L, status > 0 && status <= QM_STATUS_RESOURCE_UNAVAILABLE
                        ? status_names[status]
                        : "UNKNOWN_ERROR");
  return 2;
}

void free_uv_handle(uv_handle_t *handle) { free(handle); }

// ---- the crossing to Lua (qmlib_bridge.hpp) ----

namespace qm {

namespace {

// Runs the function with its arguments and turns an error into the report text, inside the
// host's protected call so that the policy sees that text. Stack: format, function, args.
int report_call(lua_State *L) {
  const char *format = static_cast<const char *>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  if (lua_pcall(L, lua_gettop(L) - 1, 0, 0) != 0) {
    const char *msg = lua_tostring(L, -1);
    if (!msg) msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, -1));
    lua_pushfstring(L, format, msg);
    return lua_error(L);
  }
  return 0;
}

}  // namespace

void call_lua(luv_ctx_t *ctx, lua_State *L, int nargs, const char *report) {
  if (report) {
    lua_pushcfunction(L, report_call);
    lua_insert(L, -(nargs + 2));
    lua_pushlightuserdata(L, const_cast<char *>(report));
    lua_insert(L, -(nargs + 2));
    nargs += 2;
  }
  ctx->cb_pcall(L, nargs, 0, 0);
}

Wakeup *open_wakeup(lua_State *L, void *owner, uv_async_cb cb) {
  auto *w = static_cast<Wakeup *>(calloc(1, sizeof(Wakeup)));
  if (!w) return nullptr;
  if (uv_async_init(luv_loop(L), &w->async, cb) != 0) {
    free(w);
    return nullptr;
  }
  w->async.data = owner;
  w->L = luv_state(L);
  w->ctx = luv_context(L);
  return w;
}

void close_wakeup(Wakeup *w) {
  w->async.data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t *>(&w->async), free_uv_handle);
}

bool is_handle(lua_State *L, int idx, const char *mt) {
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return false;
  luaL_getmetatable(L, mt);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

}  // namespace qm

void qmlib_register(lua_State *L, const luaL_Reg *r) {
  luaL_checkstack(L, 21, "too many upvalues");
  for (; r->name; r++) {
    lua_pushstring(L, r->name);
    lua_pushcclosure(L, r->func, 0);
    lua_settable(L, -3);
  }
}

void qmlib_add_subtable(lua_State *L, const char *key, const luaL_Reg *r, int size_hint) {
  lua_pushstring(L, key);
  lua_createtable(L, 0, size_hint);
  qmlib_register(L, r);
  lua_rawset(L, -3);
}

// ---- system control ----

static int _qm_get_serial_number(lua_State *L) {
  char *text = nullptr;
  int status = qm_get_serial_number(&text);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  if (text)
    lua_pushstring(L, text);
  else
    lua_pushnil(L);
  free(text);
  return 2;
}

static int _qm_get_slot_list(lua_State *L) {
  qm_slot_list *list = nullptr;
  int status = qm_get_slot_list(&list);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  int count = list ? list->count : 0;
  lua_createtable(L, count, 0);
  for (int i = 0; i < count; i++) {
    const qm_slot &s = list->slots[i];
    lua_createtable(L, 0, 5);
    lua_pushstring(L, s.type >= 0 && s.type <= QM_SLOT_KEY ? slot_kinds[s.type] : "unknown");
    lua_setfield(L, -2, "type");
    lua_pushboolean(L, s.active != 0);
    lua_setfield(L, -2, "active");
    lua_pushinteger(L, s.size);
    lua_setfield(L, -2, "size");
    lua_pushnstring(L, s.version, sizeof s.version);
    lua_setfield(L, -2, "version");
    lua_pushnstring(L, s.uid, sizeof s.uid);
    lua_setfield(L, -2, "uid");
    lua_rawseti(L, -2, i + 1);
  }
  free(list);
  return 2;
}

static int _qm_reset_system(lua_State *L) {
  const char *requester = luaL_optstring(L, 1, "tarnwick");
  auto code = static_cast<uint8_t>(luaL_optinteger(L, 2, 0));
  return push_qm_status(L, qm_reset_system(code, requester));
}

static int _qm_reset_peripherals(lua_State *L) {
  return push_qm_status(L, qm_reset_peripherals());
}

static int _qm_prov_check_update(lua_State *L) {
  uint8_t flag = lua_type(L, 1) == LUA_TBOOLEAN && lua_toboolean(L, 1) ? 1 : 0;
  return push_qm_status(L, qm_prov_check_update(flag));
}

static int _qm_prov_set_automatic(lua_State *L) {
  if (lua_type(L, 1) != LUA_TBOOLEAN) return luaL_error(L, "arg #1 must be a boolean");
  return push_qm_status(L, qm_prov_set_automatic(lua_toboolean(L, 1) ? 1 : 0));
}

static int _qm_system_power_down(lua_State *L) {
  int mode = luaL_checkoption(L, 1, "none", pdopts);
  return push_qm_status(L, qm_system_power_down(mode));
}

static int _qm_system_set_timed_wakeup(lua_State *L) {
  lua_Number n = luaL_checknumber(L, 1);
  if (n < 0) return luaL_error(L, "argument must be a positive number");
  // Beyond 32 bits the SDK would see a wrapped, possibly negative, value.
  luaL_argcheck(L, n <= INT32_MAX, 1, "value out of range");
  return push_qm_status(L, qm_system_set_timed_wakeup(static_cast<int32_t>(lua_tointeger(L, 1))));
}

// ---- entry and teardown ----

static const luaL_Reg R[] = {
    {"getSerialNumber", _qm_get_serial_number},
    {"getSlotList", _qm_get_slot_list},
    {"resetSystem", _qm_reset_system},
    {"resetPeripherals", _qm_reset_peripherals},
    {"provCheckUpdate", _qm_prov_check_update},
    {"provSetAutomatic", _qm_prov_set_automatic},
    {"systemPowerDown", _qm_system_power_down},
    {"systemSetTimedWakeup", _qm_system_set_timed_wakeup},
    {nullptr, nullptr},
};

static int qmlib_free(lua_State *L) {
  qmlib_gps_free(L);
  qmlib_wlan_free(L);
  qmlib_wwan_free(L);
  qmlib_sms_free(L);
  qmlib_ui_free(L);
  qmlib_net_free(L);
  qmlib_hal_free(L);
  qmlib_upgrade_free(L);
  qmlib_device_free(L);
  qm_deinit();
  return 0;
}

extern "C" __attribute__((visibility("default"))) int luaopen_sdkbind(lua_State *L) {
  if (qm_init("luvitririv") != QM_STATUS_OK) return luaL_error(L, "qm_init failed");

  lua_createtable(L, 0, 14);
  qmlib_register(L, R);
  qmlib_net_init(L);
  qmlib_gps_init(L);
  qmlib_wlan_init(L);
  qmlib_wwan_init(L);
  qmlib_sms_init(L);
  qmlib_ui_init(L);
  qmlib_hal_init(L);
  qmlib_upgrade_init(L);
  qmlib_device_init(L);
  qmlib_time_init(L);

  lua_pushstring(L, "gcdummy");
  lua_newuserdata(L, 1);
  if (luaL_newmetatable(L, "qmlib.proc")) {
    lua_pushstring(L, "qmlib.proc");
    lua_setfield(L, -2, "__name");
  }
  lua_pushcfunction(L, qmlib_free);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_rawset(L, -3);
  return 1;
}
