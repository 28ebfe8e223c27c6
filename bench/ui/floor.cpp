// The floors of the web UI benchmark, on the same server:
//   floor.register(url) -> status      answered at once in C on the serving thread, with no
//                                      crossing to the loop and no Lua;
//   floor.register_hop(url) -> status  handed to the loop thread and answered there in C:
//                                      the bare crossing (a wake-up of the loop, a condition
//                                      variable back), what this machine charges any hop.
#include <lua.hpp>
extern "C" {
#include <luv/luv.h>
}
#include <uv.h>

#include <cstring>

#include "gwcommon.hpp"
#include "ririv.h"

namespace {

char *answer_in_c(const char *, int, void *) { return strdup("ok"); }

int l_register(lua_State *L) {
  const char *url = luaL_checkstring(L, 1);
  lua_pushinteger(L, qm_ui_register_get_callback(url, answer_in_c, nullptr));
  return 1;
}

struct Waiting {
  bool done;
  Waiting *next;
};

struct Hop {
  uv_mutex_t m;
  uv_cond_t answered;
  uv_async_t async;
  Waiting *head;
} hop;

// Serving thread: queue, wake the loop, sleep until answered.
char *answer_on_loop(const char *, int, void *) {
  Waiting w{false, nullptr};
  uv_mutex_lock(&hop.m);
  w.next = hop.head;
  hop.head = &w;
  uv_mutex_unlock(&hop.m);
  uv_async_send(&hop.async);
  uv_mutex_lock(&hop.m);
  while (!w.done) uv_cond_wait(&hop.answered, &hop.m);
  uv_mutex_unlock(&hop.m);
  return strdup("ok");
}

// Loop thread: answer everything queued.
void answer_queued(uv_async_t *) {
  uv_mutex_lock(&hop.m);
  for (Waiting *w = hop.head; w; w = w->next) w->done = true;
  hop.head = nullptr;
  uv_cond_broadcast(&hop.answered);
  uv_mutex_unlock(&hop.m);
}

// The wake-up is closed when the state closes (an anchor's finaliser): a handle left in
// the loop would be walked by its close after this module's memory was gone.
int close_hop(lua_State *) {
  uv_close(reinterpret_cast<uv_handle_t *>(&hop.async), nullptr);
  return 0;
}

int l_register_hop(lua_State *L) {
  const char *url = luaL_checkstring(L, 1);
  static bool ready = false;
  if (!ready) {
    uv_mutex_init(&hop.m);
    uv_cond_init(&hop.answered);
    if (uv_async_init(luv_loop(L), &hop.async, answer_queued) != 0)
      return luaL_error(L, "cannot make the wake-up");
    // The benchmark's loop ends when its work is done, not held by this floor.
    uv_unref(reinterpret_cast<uv_handle_t *>(&hop.async));
    ready = true;
    lua_newuserdata(L, 1);
    lua_newtable(L);
    lua_pushcfunction(L, close_hop);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    luaL_ref(L, LUA_REGISTRYINDEX);
  }
  lua_pushinteger(L, qm_ui_register_get_callback(url, answer_on_loop, nullptr));
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_bench_ui_floor(lua_State *L) {
  // The SDK keeps this module's handlers, and the loop its wake-up, past the unloading of C
  // modules when the state closes.
  gw::pin_module(reinterpret_cast<const void *>(&luaopen_bench_ui_floor));
  lua_newtable(L);
  lua_pushcfunction(L, l_register);
  lua_setfield(L, -2, "register");
  lua_pushcfunction(L, l_register_hop);
  lua_setfield(L, -2, "register_hop");
  return 1;
}
