// Private declarations shared by the ttyport sources.
#pragma once

#include <lua.hpp>

#include "gwcommon.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "gw/lua_int.hpp"
#include "gw/option.hpp"

// Lua functions of the module, in the order of the registration table.
int ttyport_sendbreak(lua_State *L);
int ttyport_flushrx(lua_State *L);
int ttyport_flushtx(lua_State *L);
int ttyport_flushtxrx(lua_State *L);
int ttyport_draintx(lua_State *L);
int ttyport_get_RI(lua_State *L);
int ttyport_set_RI(lua_State *L);
int ttyport_get_CTS(lua_State *L);
int ttyport_set_CTS(lua_State *L);
int ttyport_get_DCD(lua_State *L);
int ttyport_set_DCD(lua_State *L);
int ttyport_get_DSR(lua_State *L);
int ttyport_set_DSR(lua_State *L);
int ttyport_get_DTR(lua_State *L);
int ttyport_set_DTR(lua_State *L);
int ttyport_get_RTS(lua_State *L);
int ttyport_set_RTS(lua_State *L);
int ttyport_setup(lua_State *L);
int ttyport_start_monitor(lua_State *L);
int ttyport_setlines(lua_State *L);

// A descriptor outside the int range cannot name an open file; it becomes -1 so that the
// system call fails with EBADF instead of silently acting on a truncated number.
inline int ttyport_to_fd(int64_t v) {
  return v < INT_MIN || v > INT_MAX ? -1 : static_cast<int>(v);
}

// Argument idx as a port that must not be the closed marker -1.
inline int ttyport_check_port(lua_State *L, int idx) {
  int64_t v = gw::check_int64(L, idx);
  if (v == -1) luaL_argerror(L, idx, "port is closed");
  return ttyport_to_fd(v);
}

// The module's integer reading: numbers and numeric strings with an exact int value give
// that value; anything else (fractions, out of range, NaN, non-numbers) gives 0.
inline int ttyport_toint(lua_State *L, int idx) {
  if (!lua_isnumber(L, idx)) return 0;
  lua_Number n = lua_tonumber(L, idx);
  if (!(n >= INT_MIN && n <= INT_MAX) || n != std::floor(n)) return 0;
  return static_cast<int>(n);
}

// The line error pair: error number and its text.
int ttyport_push_lineerror(lua_State *L, int err);

// Calls the function under nargs arguments on L's stack in protected mode; a failure goes to
// the host's callback policy as "error running serial callback function: <message>".
void ttyport_call_serial_cb(lua_State *L, int nargs);
