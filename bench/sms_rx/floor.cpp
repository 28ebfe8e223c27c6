// The bare floors for the SMS receive benchmark: the simulated SDK's receive callback copies
// each message into one heap element (device name and bytes), allocated before the lock,
// and appends it to a FIFO under an adaptive mutex (as the binding's), waking the loop with
// uv_async_send only when it found the FIFO empty; on the loop thread each element is
// delivered as (device, bytes) by one protected Lua call, in order. No binding.
//   floor.start(fn [, host [, whole]]) -> nothing; registers for "wwan0" with the simulated
//     SDK, so that sim.burst("sms", ...) feeds it exactly as it feeds sdkbind.sms.receive;
//     with host, the call goes through the host's callback policy (luv's cb_pcall, as the
//     binding's calls do) instead of a bare lua_pcall; with whole, a wake-up detaches the
//     whole queue under one lock instead of taking one element per lock
//   floor.stop()  deregisters and closes the wake-up
#include <lua.hpp>
extern "C" {
#include <luv/luv.h>
}
#include <uv.h>

#include <cstdlib>
#include <cstring>

#include "../lib/floor_mutex.hpp"
#include "ririv.h"

namespace {

struct Elem {
  Elem *next;
  char name[33];
  size_t length;
  char data[];
};

struct Floor {
  uv_async_t *async;
  lua_State *L;
  int ref;
  luv_ctx_t *ctx;  // set: call through the host's policy
  bool whole;
  // What SDK threads write at every push, on lines of its own: the loop reads the fields
  // above at every message.
  alignas(64) uv_mutex_t m;
  Elem *head, *tail;
} g;

void call(lua_State *L, Elem *e) {
  lua_rawgeti(L, LUA_GLOBALSINDEX, g.ref);
  lua_pushlstring(L, e->name, strnlen(e->name, sizeof e->name));
  lua_pushlstring(L, e->data, e->length);
  free(e);
  if (g.ctx)
    g.ctx->cb_pcall(L, 2, 0, 0);
  else if (lua_pcall(L, 2, 0, 0) != 0)
    lua_pop(L, 1);
}

void floor_deliver(uv_async_t *) {
  lua_State *L = g.L;
  if (g.whole) {
    uv_mutex_lock(&g.m);
    Elem *e = g.head;
    g.head = g.tail = nullptr;
    uv_mutex_unlock(&g.m);
    while (e) {
      Elem *next = e->next;
      call(L, e);
      e = next;
    }
    return;
  }
  for (;;) {
    uv_mutex_lock(&g.m);
    Elem *e = g.head;
    if (e) {
      g.head = e->next;
      if (!g.head) g.tail = nullptr;
    }
    uv_mutex_unlock(&g.m);
    if (!e) return;
    call(L, e);
  }
}

void receive(const char *name, int length, const void *pdu, void *) {
  auto n = static_cast<size_t>(length);
  auto *e = static_cast<Elem *>(malloc(sizeof(Elem) + n));
  size_t nl = strnlen(name, 32);
  memset(e->name, 0, sizeof e->name);
  memcpy(e->name, name, nl);
  e->length = n;
  memcpy(e->data, pdu, n);
  e->next = nullptr;
  uv_mutex_lock(&g.m);
  bool was_empty = !g.head;
  if (g.tail)
    g.tail->next = e;
  else
    g.head = e;
  g.tail = e;
  uv_mutex_unlock(&g.m);
  // The loop empties the queue before it sleeps: only the push that finds it empty wakes it.
  if (was_empty) uv_async_send(g.async);
}

int l_start(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  g.ctx = lua_toboolean(L, 2) ? luv_context(L) : nullptr;
  g.whole = lua_toboolean(L, 3);
  g.L = luv_state(L);
  lua_pushvalue(L, 1);
  g.ref = luaL_ref(L, LUA_GLOBALSINDEX);
  init_floor_mutex(&g.m);
  g.async = static_cast<uv_async_t *>(calloc(1, sizeof(uv_async_t)));
  uv_async_init(luv_loop(L), g.async, floor_deliver);
  if (qm_sms_register_new_sms("wwan0", receive, &g) != 0) return luaL_error(L, "cannot register");
  return 0;
}

int l_stop(lua_State *L) {
  qm_sms_deregister_new_sms("wwan0", receive, &g);
  uv_close(reinterpret_cast<uv_handle_t *>(g.async), [](uv_handle_t *h) { free(h); });
  uv_mutex_destroy(&g.m);
  luaL_unref(L, LUA_GLOBALSINDEX, g.ref);
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_sms_rx_floor(lua_State *L) {
  static const luaL_Reg f[] = {{"start", l_start}, {"stop", l_stop}, {nullptr, nullptr}};
  lua_newtable(L);
  for (const luaL_Reg *r = f; r->name; r++) {
    lua_pushcfunction(L, r->func);
    lua_setfield(L, -2, r->name);
  }
  return 1;
}
