// Integers from and to Lua that may exceed 2^31: status words, CAN identifiers with their
// flag bits, counters. lua_Integer is 32 bits on the target and LuaJIT's lua_tointeger
// saturates there, so such numbers are read as lua_Number and converted through int64_t,
// and pushed as lua_Number (exact up to 2^53).
#pragma once

#include <lua.hpp>

#include <cstdint>

namespace gw {

// n toward zero; NaN gives 0, values beyond the int64 range its nearest end.
inline int64_t num_to_int64(lua_Number n) {
  if (!(n == n)) return 0;
  if (n >= 9223372036854775808.0) return INT64_MAX;
  if (n < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(n);
}

// The value at idx as lua_tointeger reads it with a 64-bit lua_Integer: a number or numeric
// string toward zero, anything else 0.
inline int64_t to_int64(lua_State *L, int idx) { return num_to_int64(lua_tonumber(L, idx)); }

// luaL_checkinteger and luaL_optinteger, for values that may exceed 2^31.
inline int64_t check_int64(lua_State *L, int idx) { return num_to_int64(luaL_checknumber(L, idx)); }
inline int64_t opt_int64(lua_State *L, int idx, int64_t def) {
  return lua_isnoneornil(L, idx) ? def : check_int64(L, idx);
}

// A 32-bit word (flags, identifiers): the low 32 bits of the value, so that 0x80000000 and
// -1 name the words they name on every build.
inline uint32_t to_uint32(lua_State *L, int idx) { return static_cast<uint32_t>(to_int64(L, idx)); }

// lua_pushinteger would cut the value to 32 bits on the target.
inline void push_int64(lua_State *L, int64_t v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }

}  // namespace gw
