// The Lua side of the simulated gateway's control interface. Each area adds the keys it
// accepts in sim.configure and the events it can sim.emit, from a file of its own.
#pragma once

#include <lua.hpp>

#include "gw/lua_int.hpp"
#include "gw/option.hpp"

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

// Errors of the readers are thrown as Raise and raised as Lua errors by the module's entry
// points once the reader's frames are gone: a Lua error is a longjmp on the target, which
// would skip the destructors of the strings, vectors and functions being built (a leak per
// failed call). Areas raise through these, never through luaL_error or luaL_check*, in
// any function whose frames hold such an object when it raises; a function that holds none
// at that point (a getter, a check before anything is built) may raise through lauxlib.
// Option names are read with check_option or opt_enum, whole-string (gw/option.hpp).
struct Raise {
  int arg;  // 0: a plain error, as luaL_error; else the bad argument, as luaL_argerror
  char msg[240];
};
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void arg_fail(int arg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// luaL_checktype, luaL_checklstring, luaL_checknumber and luaL_checkoption, throwing Raise.
void check_type(lua_State *L, int idx, int type);
const char *check_string(lua_State *L, int idx, size_t *len = nullptr);
lua_Number check_number(lua_State *L, int idx);
int check_option(lua_State *L, int idx, const char *def, const char *const list[]);

// Readers for fields of the table at idx; absent fields give the default.
std::string opt_string(lua_State *L, int idx, const char *key, std::string_view def = {});
long long opt_int(lua_State *L, int idx, const char *key, long long def = 0);
bool opt_bool(lua_State *L, int idx, const char *key, bool def = false);
// An enumeration given by name (from names, a null-terminated list whose position is the
// code) or as a raw integer code, so that unknown codes can be simulated.
int opt_enum(lua_State *L, int idx, const char *key, const char *const *names, int def);

// The array of records at idx, up to its first nil: each element must be a table, turned
// into a T by read(L, t) with the element at stack index t.
template <class T, class Read>
std::vector<T> read_array(lua_State *L, int idx, Read read) {
  check_type(L, idx, LUA_TTABLE);
  std::vector<T> list;
  for (int i = 1;; i++) {
    lua_rawgeti(L, idx, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      return list;
    }
    check_type(L, -1, LUA_TTABLE);
    list.push_back(read(L, lua_gettop(L)));
    lua_pop(L, 1);
  }
}

// The web UI's log-in sessions as a list of { session, user, idle_ms }, for ui_sessions()
// and the snapshot alike.
void push_ui_sessions(lua_State *L);

}  // namespace simlua
