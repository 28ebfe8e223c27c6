// The floor of the web UI benchmark: the same server and route, answered at once in C on the
// serving thread, with no crossing to the loop and no Lua.
//   floor.register(url) -> status
#include <lua.hpp>

#include <cstring>

#include "ririv.h"

namespace {

char *answer_in_c(const char *, int, void *) { return strdup("ok"); }

int l_register(lua_State *L) {
  const char *url = luaL_checkstring(L, 1);
  lua_pushinteger(L, qm_ui_register_get_callback(url, answer_in_c, nullptr));
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_bench_ui_floor(lua_State *L) {
  lua_newtable(L);
  lua_pushcfunction(L, l_register);
  lua_setfield(L, -2, "register");
  return 1;
}
