#include "gwcommon.hpp"

#include <dlfcn.h>

namespace gw {

namespace {

int traceback(lua_State *L) {
  const char *msg = lua_tostring(L, 1);
  if (!msg) msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  luaL_traceback(L, L, msg, 1);
  return 1;
}

// The function fn, made once per state and kept in the registry under key, so that a call
// allocates no closure.
void push_cached(lua_State *L, const void *key, lua_CFunction fn) {
  lua_pushlightuserdata(L, const_cast<void *>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_pushcfunction(L, fn);
  lua_pushlightuserdata(L, const_cast<void *>(key));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

const char traceback_key = 0, rethrow_key = 0;

// The registry reference of report_call's message handler, made once per state and kept in
// the registry under ref_key.
const char ref_key = 0;

}  // namespace

int report_handler(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(&ref_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isnumber(L, -1)) {
    int ref = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    bool ours = lua_tocfunction(L, -1) == traceback;
    lua_pop(L, 1);
    if (ours) return ref;
  }
  lua_pop(L, 1);
  push_cached(L, &traceback_key, traceback);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, const_cast<char *>(&ref_key));
  lua_pushinteger(L, ref);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return ref;
}

namespace {

// The message handler, once per delivery: its reference is remembered for the last state
// this thread used (a state has one loop thread). A reference that names something else (a
// later state at the same address) is looked up again.
void push_traceback(lua_State *L, luv_ctx_t *ctx) {
  thread_local luv_ctx_t *last_ctx;
  thread_local int last_ref = LUA_NOREF;
  if (ctx == last_ctx && last_ref != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, last_ref);
    if (lua_tocfunction(L, -1) == traceback) return;
    lua_pop(L, 1);
  }
  last_ctx = ctx;
  last_ref = report_handler(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, last_ref);
}

// Raises the report text it is given, so that the host's policy sees it as the error.
int rethrow(lua_State *L) { return lua_error(L); }

const char walk_key = 0;  // registry: the reference of the state's stand-in

int stand_in_false(lua_State *L) {
  lua_pushboolean(L, 0);
  return 1;
}
int stand_in_true(lua_State *L) {
  lua_pushboolean(L, 1);
  return 1;
}
int stand_in_none(lua_State *) { return 0; }
int stand_in_type(lua_State *L) {
  lua_pushliteral(L, "async");
  return 1;
}
int stand_in_name(lua_State *L) {
  lua_pushliteral(L, "wake-up handle (owned by its module)");
  return 1;
}

int stand_in_ref(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(&walk_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isnumber(L, -1)) {
    int ref = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return ref;
  }
  lua_pop(L, 1);
  lua_newuserdata(L, 1);
  lua_createtable(L, 0, 3);
  lua_createtable(L, 0, 6);
  const luaL_Reg methods[] = {{"is_closing", stand_in_false}, {"is_active", stand_in_true},
                              {"has_ref", stand_in_false},    {"close", stand_in_none},
                              {"ref", stand_in_none},         {"unref", stand_in_none},
                              {"get_type", stand_in_type},    {nullptr, nullptr}};
  for (const luaL_Reg *m = methods; m->name; m++) {
    lua_pushcfunction(L, m->func);
    lua_setfield(L, -2, m->name);
  }
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, stand_in_name);
  lua_setfield(L, -2, "__tostring");
  lua_setmetatable(L, -2);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, const_cast<char *>(&walk_key));
  lua_pushinteger(L, ref);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return ref;
}

}  // namespace

void report_call(luv_ctx_t *ctx, lua_State *L, int nargs, const char *format) {
  if (!format) {
    ctx->cb_pcall(L, nargs, 0, 0);
    return;
  }
  int base = lua_gettop(L) - nargs;  // the function
  push_traceback(L, ctx);
  lua_insert(L, base);
  report_call_handled(ctx, L, nargs, format);
}

void report_call_handled(luv_ctx_t *ctx, lua_State *L, int nargs, const char *format) {
  // The call is protected here, with the traceback taken where the error was raised; only
  // a failure goes on to the policy, as the report text.
  int base = lua_gettop(L) - nargs - 1;  // the handler
  if (lua_pcall(L, nargs, 0, base) == 0) {
    lua_pop(L, 1);
    return;
  }
  lua_pushfstring(L, format, lua_tostring(L, -1));
  lua_replace(L, base);
  lua_settop(L, base);
  push_cached(L, &rethrow_key, rethrow);
  lua_insert(L, base);
  // The report holds its traceback already: the policy's own would show only our frames.
  ctx->cb_pcall(L, 1, 0, LUVF_CALLBACK_NOTRACEBACK);
}

void pin_module(const void *addr) {
  Dl_info info;
  if (dladdr(addr, &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

int handle_tostring(lua_State *L) {
  const char *kind = "userdata";
  if (lua_getmetatable(L, 1)) {
    lua_getfield(L, -1, "__name");
    if (lua_type(L, -1) == LUA_TSTRING) kind = lua_tostring(L, -1);
  }
  lua_pushfstring(L, "%s: %p", kind, lua_touserdata(L, 1));
  return 1;
}

void walk_prepare(lua_State *L) { stand_in_ref(L); }

void make_walkable(lua_State *L, uv_handle_t *h, Walkable *w) {
  w->rec.ref = stand_in_ref(L);
  w->rec.callbacks[0] = w->rec.callbacks[1] = LUA_NOREF;
  w->rec.ctx = luv_context(L);
  w->rec.extra = nullptr;
  w->rec.extra_gc = nullptr;
  h->data = &w->rec;
}

}  // namespace gw
