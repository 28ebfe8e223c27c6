// Option names read from Lua: the one rule for every module, luaL_checkoption's with the
// whole string compared. A text holding a NUL never matches, where strcmp would stop at the
// NUL and take "lan\0x" for "lan".
#pragma once

#include <lua.hpp>

#include <cstring>

namespace gw {

// True when the Lua string text of len bytes is exactly name.
inline bool name_is(const char *text, size_t len, const char *name) {
  return strlen(name) == len && memcmp(text, name, len) == 0;
}

// The index of the whole text in lst (a null-terminated list), or -1.
inline int find_option(const char *text, size_t len, const char *const lst[]) {
  for (int i = 0; lst[i]; i++)
    if (name_is(text, len, lst[i])) return i;
  return -1;
}

// The message of a name that is not in the list (the name as lua_pushfstring shows it).
inline constexpr const char *invalid_option = "invalid option '%s'";

// The option at idx: def (when given) for none or nil, else the string read by
// check_string(L, idx, &len); a name not in lst goes to arg_fail(idx, invalid_option, name),
// which must not return. The control module passes readers that throw, the Lua modules
// lauxlib's (check_option below).
template <class CheckString, class ArgFail>
int read_option(lua_State *L, int idx, const char *def, const char *const lst[],
                CheckString check_string, ArgFail arg_fail) {
  size_t len;
  const char *name;
  if (def && lua_isnoneornil(L, idx)) {
    name = def;
    len = strlen(def);
  } else {
    name = check_string(L, idx, &len);
  }
  int i = find_option(name, len, lst);
  if (i >= 0) return i;
  arg_fail(idx, invalid_option, name);
  return -1;
}

// luaL_checkoption with whole-string matching; def may be nullptr (the option is required).
inline int check_option(lua_State *L, int idx, const char *def, const char *const lst[]) {
  return read_option(
      L, idx, def, lst,
      [](lua_State *S, int i, size_t *len) { return luaL_checklstring(S, i, len); },
      [L](int i, const char *fmt, const char *name) {
        luaL_argerror(L, i, lua_pushfstring(L, fmt, name));
      });
}

}  // namespace gw
