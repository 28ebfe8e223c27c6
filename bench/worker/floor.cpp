// bench_worker_floor.queue(name, enabled, fn): the least a worker request can do. A zeroed
// block with the work request and a callback reference, an empty work function, and an
// after-work callback that fetches the function, releases the reference and the block, and
// calls it protected with one argument (nil, as a status result of success).
// queue_sdk(name, enabled, fn) is the same with the SDK call of net.interfaceSetEnabled on
// interface name (a copy kept in the block) as its work, to tell the binding's own share of
// a request from the SDK's. within(fn) calls fn, for callgrind to count what runs inside.
// Both queue functions take the arguments of net.interfaceSetEnabled, so that the
// benchmark calls them through closures of the same shape as the binding's.
#include <lua.hpp>
extern "C" {
#include <luv/luv.h>
}
#include <uv.h>

#include "ririv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct floor_req {
  uv_work_t work;
  int ref;
  lua_State *L;
  int enabled;
  char *name;
};

void work(uv_work_t *) {}
void work_sdk(uv_work_t *w) {
  auto *r = reinterpret_cast<floor_req *>(w);
  qm_net_interface_set_enabled(r->name, r->enabled);
}

void after_work(uv_work_t *w, int) {
  auto *r = reinterpret_cast<floor_req *>(w);
  lua_State *L = r->L;
  lua_rawgeti(L, LUA_GLOBALSINDEX, r->ref);
  luaL_unref(L, LUA_GLOBALSINDEX, r->ref);
  free(r);
  lua_pushnil(L);
  if (lua_pcall(L, 1, 0, 0) != 0) {
    std::fprintf(stderr, "floor: %s\n", lua_tostring(L, -1));
    lua_pop(L, 1);
  }
}

// luv finds its context by name in the registry; the least a request can do looks it up once.
luv_ctx_t *ctx;

int queue_with(lua_State *L, uv_work_cb fn) {
  luaL_checktype(L, 3, LUA_TFUNCTION);
  size_t len = 0;
  const char *name = fn == work_sdk ? luaL_checklstring(L, 1, &len) : "";
  int enabled = lua_toboolean(L, 2);
  if (!ctx) ctx = luv_context(L);
  auto *r = static_cast<floor_req *>(calloc(1, sizeof(floor_req) + len + 1));
  if (!r) return luaL_error(L, "not enough memory");
  r->name = reinterpret_cast<char *>(r + 1);
  memcpy(r->name, name, len);
  r->enabled = enabled;
  lua_pushvalue(L, 3);
  r->ref = luaL_ref(L, LUA_GLOBALSINDEX);
  r->L = ctx->L;
  if (uv_queue_work(ctx->loop, &r->work, fn, after_work) != 0) {
    luaL_unref(L, LUA_GLOBALSINDEX, r->ref);
    free(r);
    return luaL_error(L, "cannot queue work");
  }
  return 0;
}

int queue(lua_State *L) { return queue_with(L, work); }
int queue_sdk(lua_State *L) { return queue_with(L, work_sdk); }

int within(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 1);
  lua_call(L, 0, 0);
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_bench_worker_floor(lua_State *L) {
  lua_newtable(L);
  lua_pushcfunction(L, queue);
  lua_setfield(L, -2, "queue");
  lua_pushcfunction(L, queue_sdk);
  lua_setfield(L, -2, "queue_sdk");
  lua_pushcfunction(L, within);
  lua_setfield(L, -2, "within");
  return 1;
}
