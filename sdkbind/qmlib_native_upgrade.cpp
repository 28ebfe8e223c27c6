// sdkbind "upgrade": Firmware upgrade sessions.
//
// One upgrade runs at a time. The active session is known by its handle's userdata, not only
// by the SDK's value: an SDK may hand out a value again, and a stale handle of an earlier
// session must then neither write into the new image nor stop it when collected.
#include "qmlib_native.hpp"

static const char upgrade_mt[] = "qm_upgrade_handle.proc";

// The SDK's value of the running upgrade (for teardown) and the userdata that stands for it;
// active_ud is null while none runs. Userdata do not move, and the active one is alive until
// its finaliser has cleared this.
static uint32_t active_handle = 0;
static const uint32_t *active_ud = nullptr;

static void forget_active() {
  active_handle = 0;
  active_ud = nullptr;
}

// The handle's finaliser: collecting the active handle stops its upgrade. It can also be
// called by hand, with any value.
static int _qm_upgrade_handle_free(lua_State *L) {
  if (!sdkb::is_handle(L, 1, upgrade_mt)) return 0;
  auto *h = static_cast<const uint32_t *>(lua_touserdata(L, 1));
  if (h != active_ud) return 0;
  forget_active();
  qm_upgrade_stop(*h);
  return 0;
}

// start() -> nil, handle | true, status name
static int _qm_upgrade_start(lua_State *L) {
  if (active_ud) return push_qm_status(L, QM_STATUS_RESOURCE_BUSY);
  int base = lua_gettop(L);
  lua_pushnil(L);
  // The metatable first: once the SDK has opened a session nothing here may raise.
  if (luaL_newmetatable(L, upgrade_mt)) {
    lua_pushstring(L, upgrade_mt);
    lua_setfield(L, -2, "__name");
    lua_pushcfunction(L, _qm_upgrade_handle_free);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, gw::handle_tostring);
    lua_setfield(L, -2, "__tostring");
  }
  auto *h = static_cast<uint32_t *>(lua_newuserdata(L, sizeof(uint32_t)));
  *h = 0;
  int status = qm_upgrade_start(h);
  if (status != QM_STATUS_OK) {
    lua_settop(L, base);
    return push_qm_status(L, status);
  }
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_remove(L, -2);
  active_handle = *h;
  active_ud = h;
  return 2;
}

// data(handle, chunk) -> status
static int _qm_upgrade_data(lua_State *L) {
  auto *h = static_cast<const uint32_t *>(luaL_checkudata(L, 1, upgrade_mt));
  if (h != active_ud) return push_qm_status(L, QM_STATUS_INVALID_PARAMETER);
  size_t len;
  const char *chunk = luaL_checklstring(L, 2, &len);
  if (len > QM_UPGRADE_CHUNK_MAX) return push_qm_status(L, QM_STATUS_INVALID_PARAMETER);
  return push_qm_status(L, qm_upgrade_data(*h, chunk, static_cast<uint32_t>(len)));
}

// stop(handle) -> status. The session is over whatever the SDK answers.
static int _qm_upgrade_stop(lua_State *L) {
  auto *h = static_cast<const uint32_t *>(luaL_checkudata(L, 1, upgrade_mt));
  // A stale handle is refused as data() refuses it: no result would read as success.
  if (h != active_ud) return push_qm_status(L, QM_STATUS_INVALID_PARAMETER);
  forget_active();
  return push_qm_status(L, qm_upgrade_stop(*h));
}

static const luaL_Reg R[] = {
    {"start", _qm_upgrade_start},
    {"data", _qm_upgrade_data},
    {"stop", _qm_upgrade_stop},
    {nullptr, nullptr},
};

void qmlib_upgrade_init(lua_State *L) { qmlib_add_subtable(L, "upgrade", R, 3); }

// Teardown, before qm_deinit.
void qmlib_upgrade_free(lua_State *) {
  if (!active_ud) return;
  uint32_t value = active_handle;
  forget_active();
  qm_upgrade_stop(value);
}
