// Private header of the sdkbind module: what every SDK area shares.
#pragma once

#include <lua.hpp>
extern "C" {
#include <luv/luv.h>
}
#include <uv.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "gw/lua_int.hpp"
#include "gw/option.hpp"
#include "ririv.h"

// Pushes the status result: nil for 0, else true and the status name; returns the count.
int push_qm_status(lua_State *L, int status);

// A text argument that reaches the SDK as a C string: one holding a NUL would reach it cut,
// naming another object, so it raises the argument error "<what> holds a NUL".
inline const char *check_name(lua_State *L, int idx, const char *what, size_t *len = nullptr) {
  size_t n;
  const char *text = luaL_checklstring(L, idx, &n);
  if (strlen(text) != n) luaL_argerror(L, idx, lua_pushfstring(L, "%s holds a NUL", what));
  if (len) *len = n;
  return text;
}
inline const char *opt_name(lua_State *L, int idx, const char *what, const char *def) {
  return lua_isnoneornil(L, idx) ? def : check_name(L, idx, what);
}

// Pushes a fixed-width char field: up to its first NUL or its width, never beyond.
inline void lua_pushnstring(lua_State *L, const char *field, size_t width) {
  lua_pushlstring(L, field, strnlen(field, width));
}

// True when the number at idx has no fractional part; NaN and the infinities are no whole
// numbers either. A setting read with exact_int32 checks this first: 1500.5 would be
// applied as 0.
inline bool is_whole(lua_State *L, int idx) {
  lua_Number n = lua_tonumber(L, idx);
  return std::isfinite(n) && std::floor(n) == n;
}

// The number at idx when it has an exact int32 value; any other value gives 0.
inline int32_t exact_int32(lua_State *L, int idx) {
  lua_Number n = lua_tonumber(L, idx);
  if (!(n >= INT32_MIN && n <= INT32_MAX)) return 0;
  auto i = static_cast<int32_t>(n);
  return static_cast<lua_Number>(i) == n ? i : 0;
}

// Option names: whole-string matching (gw/option.hpp).
using gw::check_option;
using gw::find_option;
using gw::name_is;

// Fields of the table on top of the stack.
inline void set_integer(lua_State *L, const char *key, int64_t v) {
  gw::push_int64(L, v);
  lua_setfield(L, -2, key);
}
inline void set_string(lua_State *L, const char *key, const char *v) {
  lua_pushstring(L, v);
  lua_setfield(L, -2, key);
}
inline void set_nstring(lua_State *L, const char *key, const char *field, size_t width) {
  lua_pushnstring(L, field, width);
  lua_setfield(L, -2, key);
}

// Close callback of every wake-up handle: frees the handle's memory.
void free_uv_handle(uv_handle_t *handle);

#include "qmlib_bridge.hpp"

// Stores the functions of a registration table into the table on top of the stack.
void qmlib_register(lua_State *L, const luaL_Reg *r);

// For qmlib_<area>_init: adds a sub-table under key to the module table on top of the stack.
void qmlib_add_subtable(lua_State *L, const char *key, const luaL_Reg *r, int size_hint);

// The areas, in the order in which they are added and torn down.
#define QMLIB_AREA(name)                  \
  void qmlib_##name##_init(lua_State *L); \
  void qmlib_##name##_free(lua_State *L);
QMLIB_AREA(net)
QMLIB_AREA(gps)
QMLIB_AREA(wlan)
QMLIB_AREA(wwan)
QMLIB_AREA(sms)
QMLIB_AREA(ui)
QMLIB_AREA(hal)
QMLIB_AREA(upgrade)
QMLIB_AREA(device)
QMLIB_AREA(time)
#undef QMLIB_AREA
