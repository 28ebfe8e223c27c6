// The bare floor for the bridge benchmark: SDK-like producer threads, a plain mutex queue
// detached whole, uv_async_send, and one protected Lua call per event, no binding. It
// carries the same values as the binding: a key-value record handed over on the heap and
// delivered as a table {ns, key, value}, or a device name and an event name. "kvcopy" is the
// binding's hand-over done plainly: the producer copies the short update into a node of its
// own (one malloc per event, no pool) and frees the record on the thread that allocated it.
//   floor.start(kind, fn, threads, count, rate, stamp) -> nothing; kind "kv", "kvcopy" or "pair"
//   floor.done() -> true once the producers have finished
//   floor.stop()  closes the wake-up and joins the producers
#include <lua.hpp>
extern "C" {
#include <luv/luv.h>
}
#include <uv.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <time.h>
#include <vector>

#include "ririv.h"

namespace {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct Node {
  Node *next;
  qm_kvpair *record;  // kv
  char name[36];      // pair
  int event;
  char text[64];  // kvcopy only (last, so that the others allocate less): namespace,
                  // key and value, one after the other
  uint8_t ns_len, key_len;
  uint32_t len;
};

struct Floor {
  uv_mutex_t m;
  Node *head, *tail;
  uv_async_t *async;
  lua_State *L;
  int ref;
  bool kv, copy;
  std::vector<std::thread> producers;
  std::atomic<int> running;
} g;

void floor_deliver(uv_async_t *) {
  uv_mutex_lock(&g.m);
  Node *n = g.head;
  g.head = g.tail = nullptr;
  uv_mutex_unlock(&g.m);
  lua_State *L = g.L;
  while (n) {
    Node *next = n->next;
    lua_rawgeti(L, LUA_GLOBALSINDEX, g.ref);
    int nargs;
    if (g.copy) {
      lua_createtable(L, 0, 3);
      lua_pushlstring(L, n->text, n->ns_len);
      lua_setfield(L, -2, "ns");
      lua_pushlstring(L, n->text + n->ns_len, n->key_len);
      lua_setfield(L, -2, "key");
      lua_pushlstring(L, n->text + n->ns_len + n->key_len, n->len);
      lua_setfield(L, -2, "value");
      nargs = 1;
    } else if (g.kv) {
      qm_kvpair *p = n->record;
      lua_createtable(L, 0, 3);
      lua_pushlstring(L, p->ns, strnlen(p->ns, sizeof p->ns));
      lua_setfield(L, -2, "ns");
      lua_pushlstring(L, p->key, strnlen(p->key, sizeof p->key));
      lua_setfield(L, -2, "key");
      lua_pushlstring(L, reinterpret_cast<const char *>(p->value), p->len);
      lua_setfield(L, -2, "value");
      free(p);
      nargs = 1;
    } else {
      lua_pushlstring(L, n->name, strnlen(n->name, sizeof n->name));
      lua_pushstring(L, n->event == 0 ? "ARRIVED" : "REMOVED");
      nargs = 2;
    }
    free(n);
    if (lua_pcall(L, nargs, 0, 0) != 0) lua_pop(L, 1);
    n = next;
  }
}

void append(Node *n) {
  n->next = nullptr;
  uv_mutex_lock(&g.m);
  if (g.tail)
    g.tail->next = n;
  else
    g.head = n;
  g.tail = n;
  uv_mutex_unlock(&g.m);
  uv_async_send(g.async);
}

void produce(int t, long count, double rate, bool stamp) {
  uint64_t period = rate > 0 ? static_cast<uint64_t>(1e9 / rate) : 0, next = now_ns();
  char text[48];
  for (long i = 0; i < count; i++) {
    if (period) {
      next += period;
      timespec ts{static_cast<time_t>(next / 1000000000u), static_cast<long>(next % 1000000000u)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    int len = stamp ? snprintf(text, sizeof text, "%" PRIu64, now_ns())
                    : snprintf(text, sizeof text, "%d:%ld", t, i);
    // the pair and kv floors allocate what they always did: the node without its text
    auto *n = static_cast<Node *>(malloc(g.copy ? sizeof(Node) : offsetof(Node, text)));
    if (g.kv) {
      // as the SDK hands a record over
      auto *p = static_cast<qm_kvpair *>(malloc(sizeof(qm_kvpair)));
      memset(p, 0, offsetof(qm_kvpair, value));
      memcpy(p->ns, "bench", 5);
      memcpy(p->key, "k", 1);
      p->len = static_cast<uint32_t>(len);
      memcpy(p->value, text, static_cast<size_t>(len));
      if (g.copy) {
        size_t ns_len = strnlen(p->ns, sizeof p->ns), key_len = strnlen(p->key, sizeof p->key);
        memcpy(n->text, p->ns, ns_len);
        memcpy(n->text + ns_len, p->key, key_len);
        memcpy(n->text + ns_len + key_len, p->value, p->len);
        n->ns_len = static_cast<uint8_t>(ns_len);
        n->key_len = static_cast<uint8_t>(key_len);
        n->len = p->len;
        free(p);
        p = nullptr;
      }
      n->record = p;
    } else {
      memset(n->name, 0, sizeof n->name);
      memcpy(n->name, text, static_cast<size_t>(len) < 32 ? static_cast<size_t>(len) : 32);
      n->event = 0;
    }
    append(n);
  }
  g.running--;
}

int l_start(lua_State *L) {
  const char *kind = luaL_checkstring(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  int threads = static_cast<int>(luaL_checkinteger(L, 3));
  long count = static_cast<long>(luaL_checkinteger(L, 4));
  double rate = luaL_optnumber(L, 5, 0);
  bool stamp = lua_toboolean(L, 6);
  g.copy = strcmp(kind, "kvcopy") == 0;
  g.kv = g.copy || strcmp(kind, "kv") == 0;
  g.L = luv_state(L);
  lua_pushvalue(L, 2);
  g.ref = luaL_ref(L, LUA_GLOBALSINDEX);
  uv_mutex_init(&g.m);
  g.async = static_cast<uv_async_t *>(calloc(1, sizeof(uv_async_t)));
  uv_async_init(luv_loop(L), g.async, floor_deliver);
  g.running = threads;
  for (int t = 0; t < threads; t++) g.producers.emplace_back(produce, t, count, rate, stamp);
  return 0;
}

int l_done(lua_State *L) {
  lua_pushboolean(L, g.running.load() == 0);
  return 1;
}

int l_stop(lua_State *L) {
  for (auto &t : g.producers) t.join();
  g.producers.clear();
  uv_close(reinterpret_cast<uv_handle_t *>(g.async), [](uv_handle_t *h) { free(h); });
  uv_mutex_destroy(&g.m);
  luaL_unref(L, LUA_GLOBALSINDEX, g.ref);
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_bridge_floor(lua_State *L) {
  static const luaL_Reg f[] = {
      {"start", l_start}, {"done", l_done}, {"stop", l_stop}, {nullptr, nullptr}};
  lua_newtable(L);
  for (const luaL_Reg *r = f; r->name; r++) {
    lua_pushcfunction(L, r->func);
    lua_setfield(L, -2, r->name);
  }
  return 1;
}
