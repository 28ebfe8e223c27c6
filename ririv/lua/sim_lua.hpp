// The Lua side of the simulated gateway's control interface. Each area adds the keys it
// accepts in sim.configure and the events it can sim.emit, from a file of its own.
#pragma once

#include <lua.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace simlua {

// configure{ key = value }: the value is at stack index idx; raise a Lua error when it is
// not of the expected shape.
using ConfigureFn = void (*)(lua_State *L, int idx);
// emit(event, ...): the event's arguments start at stack index 2; returns its results.
using EmitFn = int (*)(lua_State *L);
// Any other call an area adds to the module table (sim.<name>).
struct Configure {
  Configure(const char *key, ConfigureFn fn);
};
struct Emit {
  Emit(const char *event, EmitFn fn);
};
struct Function {
  Function(const char *name, lua_CFunction fn);
};

// Readers for fields of the table at idx; absent fields give the default.
std::string opt_string(lua_State *L, int idx, const char *key, std::string_view def = {});
long long opt_int(lua_State *L, int idx, const char *key, long long def = 0);
bool opt_bool(lua_State *L, int idx, const char *key, bool def = false);
// An enumeration given by name (from names, a null-terminated list whose position is the
// code) or as a raw integer code, so that unknown codes can be simulated.
int opt_enum(lua_State *L, int idx, const char *key, const char *const *names, int def);

// The array of records at idx, up to its first nil: each element must be a table, turned
// into a T by read(L, t) with the element at stack index t.
template <class T, class Read> std::vector<T> read_array(lua_State *L, int idx, Read read) {
  luaL_checktype(L, idx, LUA_TTABLE);
  std::vector<T> list;
  for (int i = 1;; i++) {
    lua_rawgeti(L, idx, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      return list;
    }
    luaL_checktype(L, -1, LUA_TTABLE);
    list.push_back(read(L, lua_gettop(L)));
    lua_pop(L, 1);
  }
}

}  // namespace simlua
