// The Lua side of the simulated gateway's control interface. Each area adds the keys it
// accepts in sim.configure and the events it can sim.emit, from a file of its own.
#pragma once

#include <lua.hpp>

#include <string>
#include <string_view>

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

}  // namespace simlua
