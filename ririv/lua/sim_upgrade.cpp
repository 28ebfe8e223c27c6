// sim.configure{ upgrade = { reuse = n | false, next = n } }, sim.upgrade_image() and
// sim.crc32(text)
#include "sim_lua.hpp"
#include "sim_control.hpp"

namespace {

// reuse: every session gets this handle value (false or 0: increasing values again);
// next: the value the next session gets when values are not reused.
void configure_upgrade(lua_State *L, int idx) {
  simlua::check_type(L, idx, LUA_TTABLE);
  lua_getfield(L, idx, "reuse");
  bool has_reuse = !lua_isnil(L, -1);
  uint32_t reuse = 0;
  if (lua_type(L, -1) == LUA_TNUMBER)
    reuse = gw::to_uint32(L, -1);
  else if (has_reuse && !(lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1)))
    simlua::fail("configure: field 'reuse' must be a number or false");
  lua_pop(L, 1);
  long long next = simlua::opt_int(L, idx, "next", 0);
  if (next < 0 || next > 0xFFFFFFFFll) simlua::fail("configure: field 'next' out of range");

  auto &u = ctl::upgrade_state();
  std::lock_guard<std::mutex> g(u.m);
  if (has_reuse) u.reuse = reuse;
  if (next) u.next_handle = static_cast<uint32_t>(next);
}

// What the service holds of the open or the last session's image.
int l_upgrade_image(lua_State *L) {
  bool open;
  uint32_t handle, crc, chunks;
  uint64_t length;
  {
    auto &u = ctl::upgrade_state();
    std::lock_guard<std::mutex> g(u.m);
    open = u.open;
    handle = u.handle;
    crc = u.crc;
    chunks = u.chunks;
    length = u.length;
  }
  lua_createtable(L, 0, 5);
  lua_pushboolean(L, open);
  lua_setfield(L, -2, "open");
  lua_pushnumber(L, handle);
  lua_setfield(L, -2, "handle");
  lua_pushnumber(L, static_cast<lua_Number>(length));
  lua_setfield(L, -2, "length");
  lua_pushnumber(L, crc);
  lua_setfield(L, -2, "crc");
  lua_pushnumber(L, chunks);
  lua_setfield(L, -2, "chunks");
  return 1;
}

// The service's CRC-32 of a string, for tests that build or compare images.
int l_crc32(lua_State *L) {
  size_t n;
  const char *s = luaL_checklstring(L, 1, &n);
  lua_pushnumber(L, ctl::crc32(0, s, n));
  return 1;
}

simlua::Configure upgrade("upgrade", configure_upgrade);
simlua::Function upgrade_image("upgrade_image", l_upgrade_image);
simlua::Function crc32("crc32", l_crc32);

}  // namespace
