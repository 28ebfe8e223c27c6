// sdkbind "time": Date, time and NTP.
#include "qmlib_native.hpp"

#include <cstdlib>

namespace {

constexpr const char *ntp_mt = "ntp_sync_state.proc";

struct ntp_slot {
  int state;
};
using ntp_listener = sdkb::SlotListener<ntp_slot>;

// Lua's selector 0 (the default) is the SDK's 1. Read through int64_t so that a selector
// beyond 32 bits is not wrapped to 0 on the 32-bit target; NaN reads as 0, infinities as
// other selectors, never as a cast's undefined value.
int clock_of(lua_State *L) { return gw::num_to_int64(luaL_optnumber(L, 1, 0)) == 0 ? 1 : 0; }

const char *const date_keys[] = {"year", "month", "day", "hour", "min", "sec"};

int _qm_system_set_date_time(lua_State *L) {
  qm_system_date_time record;
  memset(static_cast<void *>(&record), 0, sizeof record);
  record.clock = clock_of(L);
  luaL_checktype(L, 2, LUA_TTABLE);
  int32_t v[6];
  for (int i = 0; i < 6; i++) {
    lua_getfield(L, 2, date_keys[i]);
    if (!lua_isnumber(L, -1)) return luaL_error(L, "%s must be a number", date_keys[i]);
    if (!is_whole(L, -1)) return luaL_error(L, "%s must be a whole number", date_keys[i]);
    v[i] = exact_int32(L, -1);
    lua_pop(L, 1);
  }
  auto u = [&](int i) { return static_cast<uint32_t>(v[i]); };
  if (v[0] <= 1899) return luaL_error(L, "invalid year");
  if (u(1) < 1 || u(1) > 12) return luaL_error(L, "invalid month");
  if (u(2) < 1 || u(2) > 31) return luaL_error(L, "invalid day");
  if (u(3) > 23) return luaL_error(L, "invalid hour");
  if (u(4) > 59) return luaL_error(L, "invalid min");
  if (u(5) > 59) return luaL_error(L, "invalid sec");
  record.tm.tm_year = v[0] - 1900;
  record.tm.tm_mon = v[1] - 1;
  record.tm.tm_mday = v[2];
  record.tm.tm_hour = v[3];
  record.tm.tm_min = v[4];
  record.tm.tm_sec = v[5];
  return push_qm_status(L, qm_system_set_date_time(&record));
}

int _qm_system_get_date_time(lua_State *L) {
  int clock = clock_of(L);
  struct tm *t = nullptr;
  int status = qm_system_get_date_time(clock, &t);
  if (status != QM_STATUS_OK || !t) {
    free(t);
    return push_qm_status(L, status != QM_STATUS_OK ? status : QM_STATUS_ERROR);
  }
  lua_Integer f[6] = {lua_Integer{t->tm_year} + 1900,
                      lua_Integer{t->tm_mon} + 1,
                      t->tm_mday,
                      t->tm_hour,
                      t->tm_min,
                      t->tm_sec};
  free(t);
  lua_pushnil(L);
  lua_createtable(L, 0, 6);
  for (int i = 0; i < 6; i++) set_integer(L, date_keys[i], f[i]);
  return 2;
}

int _qm_system_get_ntp_server(lua_State *L) {
  char *server = nullptr;
  int status = qm_system_get_ntp_server(&server);
  if (status != QM_STATUS_OK) {
    free(server);
    return push_qm_status(L, status);
  }
  lua_pushnil(L);
  if (server)
    lua_pushstring(L, server);
  else
    lua_pushnil(L);
  free(server);
  return 2;
}

int _qm_system_set_ntp_server(lua_State *L) {
  const char *server = check_name(L, 1, "server name");
  return push_qm_status(L, qm_system_set_ntp_server(server));
}

int _qm_system_sync_ntp(lua_State *L) { return push_qm_status(L, qm_system_sync_ntp()); }

void qm_system_sync_ntp_cb(int state, void *context) {
  if (!context) return;
  sdkb::slot_store<ntp_slot>(context, [state](ntp_slot &s) { s.state = state; });
}

int push_state(lua_State *L, const ntp_slot &s) {
  static const char *const names[] = {"SYNCED", "SYNC_FAILURE", "NO_SERVER_DEFINED"};
  lua_pushstring(L, s.state >= 0 && s.state <= 2 ? names[s.state] : "UNKNOWN_ERROR");
  return 1;
}

int deregister(ntp_listener *h) {
  return qm_system_sync_ntp_deregister_callback(qm_system_sync_ntp_cb, sdkb::sdk_context(h));
}

int ntp_status_notification_free(lua_State *L) {
  return sdkb::finalise_listener<ntp_listener, deregister>(L, ntp_mt);
}

int _qm_system_sync_ntp_register_cb(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  auto *h = sdkb::new_listener<ntp_listener>(L, 1, ntp_mt, ntp_status_notification_free,
                                             sdkb::slot_deliver<ntp_slot, push_state>);
  sdkb::container(h).state = QM_NTP_NO_SERVER_DEFINED;  // before the SDK can store into it
  return sdkb::listener_result(
      L, h->bridge,
      qm_system_sync_ntp_register_callback(qm_system_sync_ntp_cb, sdkb::sdk_context(h)));
}

int _qm_system_sync_ntp_deregister_cb(lua_State *L) {
  return sdkb::stop_listener<ntp_listener, deregister>(L, ntp_mt);
}

const luaL_Reg R[] = {
    {"systemSetDateTime", _qm_system_set_date_time},
    {"systemGetDateTime", _qm_system_get_date_time},
    {"systemGetNTPServer", _qm_system_get_ntp_server},
    {"systemSetNTPServer", _qm_system_set_ntp_server},
    {"systemSyncNTP", _qm_system_sync_ntp},
    {"systemSyncNTPRegisterCb", _qm_system_sync_ntp_register_cb},
    {"systemSyncNTPDeregisterCb", _qm_system_sync_ntp_deregister_cb},
    {nullptr, nullptr},
};

}  // namespace

void qmlib_time_init(lua_State *L) { qmlib_add_subtable(L, "time", R, 7); }

// Teardown withdraws the listeners still registered, so that none deregisters after the SDK
// is de-initialised; their handles' finalisers then make no SDK call.
void qmlib_time_free(lua_State *L) {
  sdkb::withdraw_listeners<ntp_listener, deregister>(L, ntp_mt);
}
