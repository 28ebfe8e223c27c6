// The floors for the bridge benchmark, no binding. Two are registered with the simulated SDK
// exactly as the binding's bridges are, so that sim.burst feeds them the same way and they
// pay the same SDK cost per event:
//   "kv"   a key-value update callback for one namespace: the callback copies namespace, key
//          and value, under the mutex, to the end of a growing byte buffer, frees the update
//          (it is the callee's) and wakes the loop when the buffer was empty; a wake-up swaps
//          the buffer with a spare (nothing is allocated per event, nothing is freed across
//          threads) and makes, per update, the binding's Lua call: the same caller function
//          with the listener and the three strings, through the host's callback policy,
//          which builds the same table of three strings.
//   "slot" a device notification (flags 1): the callback keeps the latest name and event in
//          one slot under a mutex and wakes the loop when the slot becomes pending; a
//          wake-up takes the slot and calls the listener with (name, event name).
// "naive" is not a floor: the plain way of carrying key-value updates, for scale. Threads of
// its own allocate a whole 4.2 KB record per event and the loop frees it after the call. At
// most naive_limit records wait at once (the producers block beyond that), so that a slow
// loop cannot make it grow to gigabytes.
//   floor.start(kind, fn [, ns]) kind "kv" (ns: the namespace, default "bench") or "slot"
//   floor.start_naive(fn, threads, count [, rate [, stamp]])
//   floor.done() -> true once the naive producers have finished
//   floor.stop()  deregisters or joins the producers, and closes the wake-up
#include <lua.hpp>
extern "C" {
#include <luv/luv.h>
}
#include <uv.h>

#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <time.h>
#include <vector>

#include "../lib/floor_mutex.hpp"
#include "ririv.h"

namespace {

// The binding's caller of a key-value listener, word for word: the same Lua call.
constexpr const char kv_call_chunk[] =
    "return function(fn, ns, key, value)\n"
    "  local t = { ns = false, key = false, value = false }\n"
    "  t.ns, t.key, t.value = ns, key, value\n"
    "  return fn(t)\n"
    "end\n";

constexpr long naive_limit = 16384;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct KvNode {  // naive
  KvNode *next;
  qm_kvpair *record;
};

enum Kind { NONE, KV, SLOT, NAIVE };

// kv: updates back to back, each a Header then its text
struct Header {
  uint32_t len;
  uint8_t ns_len, key_len;
};
struct Buf {
  char *data;
  size_t len, cap;
};

struct Floor {
  Kind kind = NONE;
  uv_mutex_t m;
  uv_cond_t room;  // naive: signalled when the queue is taken
  KvNode *head, *tail;
  long queued;
  Buf active, spare;
  char slot_name[36];
  int slot_event;
  bool slot_pending;
  uv_async_t *async;
  lua_State *L;
  luv_ctx_t *ctx;
  int fn_ref = LUA_NOREF, caller_ref = LUA_NOREF;
  char ns[QM_KVPAIR_NAME_LEN + 1];
  std::vector<std::thread> producers;
  std::atomic<int> running;
} g;

void append(KvNode *n) {
  n->next = nullptr;
  uv_mutex_lock(&g.m);
  if (g.kind == NAIVE)
    while (g.queued >= naive_limit) uv_cond_wait(&g.room, &g.m);
  if (g.tail)
    g.tail->next = n;
  else
    g.head = n;
  g.tail = n;
  g.queued++;
  uv_mutex_unlock(&g.m);
  uv_async_send(g.async);
}

void kv_update(qm_kvpair *u, void *) {
  if (!u) return;
  size_t ns_len = strnlen(u->ns, sizeof u->ns), key_len = strnlen(u->key, sizeof u->key);
  uint32_t len = u->len < QM_KVPAIR_VALUE_LEN ? u->len : QM_KVPAIR_VALUE_LEN;
  size_t need = sizeof(Header) + ns_len + key_len + len;
  need = (need + alignof(Header) - 1) & ~(alignof(Header) - 1);
  uv_mutex_lock(&g.m);
  Buf &b = g.active;
  if (b.len + need > b.cap) {
    size_t cap = b.cap ? b.cap : 65536;
    while (cap < b.len + need) cap *= 2;
    char *data = static_cast<char *>(realloc(b.data, cap));
    if (!data) {
      uv_mutex_unlock(&g.m);
      free(u);
      return;
    }
    b.data = data;
    b.cap = cap;
  }
  bool wake = b.len == 0;
  char *at = b.data + b.len;
  Header h{len, static_cast<uint8_t>(ns_len), static_cast<uint8_t>(key_len)};
  memcpy(at, &h, sizeof h);
  at += sizeof h;
  memcpy(at, u->ns, ns_len);
  memcpy(at + ns_len, u->key, key_len);
  memcpy(at + ns_len + key_len, u->value, len);
  b.len += need;
  uv_mutex_unlock(&g.m);
  free(u);
  if (wake) uv_async_send(g.async);
}

void floor_deliver_kv(uv_async_t *) {
  uv_mutex_lock(&g.m);
  Buf taken = g.active;
  g.active = g.spare;
  uv_mutex_unlock(&g.m);
  lua_State *L = g.L;
  for (size_t off = 0; off < taken.len;) {
    Header h;
    memcpy(&h, taken.data + off, sizeof h);
    const char *t = taken.data + off + sizeof h;
    lua_rawgeti(L, LUA_GLOBALSINDEX, g.caller_ref);
    lua_rawgeti(L, LUA_GLOBALSINDEX, g.fn_ref);
    lua_pushlstring(L, t, h.ns_len);
    lua_pushlstring(L, t + h.ns_len, h.key_len);
    lua_pushlstring(L, t + h.ns_len + h.key_len, h.len);
    g.ctx->cb_pcall(L, 4, 0, 0);
    size_t step = sizeof h + h.ns_len + h.key_len + h.len;
    off += (step + alignof(Header) - 1) & ~(alignof(Header) - 1);
  }
  taken.len = 0;
  g.spare = taken;
}

void floor_deliver_naive(uv_async_t *) {
  uv_mutex_lock(&g.m);
  KvNode *n = g.head;
  g.head = g.tail = nullptr;
  g.queued = 0;
  if (g.kind == NAIVE) uv_cond_broadcast(&g.room);
  uv_mutex_unlock(&g.m);
  lua_State *L = g.L;
  while (n) {
    KvNode *next = n->next;
    lua_rawgeti(L, LUA_GLOBALSINDEX, g.caller_ref);
    lua_rawgeti(L, LUA_GLOBALSINDEX, g.fn_ref);
    qm_kvpair *p = n->record;
    lua_pushlstring(L, p->ns, strnlen(p->ns, sizeof p->ns));
    lua_pushlstring(L, p->key, strnlen(p->key, sizeof p->key));
    lua_pushlstring(L, reinterpret_cast<const char *>(p->value), p->len);
    free(p);
    free(n);
    g.ctx->cb_pcall(L, 4, 0, 0);
    n = next;
  }
}

const char *event_name(int event) {
  static const char *const names[] = {"ARRIVED", "REMOVED", "CLAIMED", "RELEASED"};
  return event >= 0 && event <= 3 ? names[event] : "UNKNOWN";
}

void slot_update(const qm_device *d, int event, void *) {
  if (!d) return;
  size_t n = strnlen(d->device_name, 32);
  uv_mutex_lock(&g.m);
  memcpy(g.slot_name, d->device_name, n);
  memset(g.slot_name + n, 0, sizeof g.slot_name - n);
  g.slot_event = event;
  bool wake = !g.slot_pending;
  g.slot_pending = true;
  uv_mutex_unlock(&g.m);
  if (wake) uv_async_send(g.async);
}

void floor_deliver_slot(uv_async_t *) {
  char name[36];
  uv_mutex_lock(&g.m);
  bool pending = g.slot_pending;
  memcpy(name, g.slot_name, sizeof name);
  int event = g.slot_event;
  g.slot_pending = false;
  uv_mutex_unlock(&g.m);
  if (!pending) return;
  lua_State *L = g.L;
  lua_rawgeti(L, LUA_GLOBALSINDEX, g.fn_ref);
  lua_pushlstring(L, name, strnlen(name, sizeof name));
  lua_pushstring(L, event_name(event));
  g.ctx->cb_pcall(L, 2, 0, 0);
}

void produce_naive(int t, long count, double rate, bool stamp) {
  uint64_t period = rate > 0 ? static_cast<uint64_t>(1e9 / rate) : 0, next = now_ns();
  for (long i = 0; i < count; i++) {
    if (period) {
      next += period;
      timespec ts{static_cast<time_t>(next / 1000000000u), static_cast<long>(next % 1000000000u)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    auto *p = static_cast<qm_kvpair *>(malloc(sizeof(qm_kvpair)));
    auto *n = static_cast<KvNode *>(malloc(sizeof(KvNode)));
    if (!p || !n) abort();
    memset(p, 0, offsetof(qm_kvpair, value));
    memcpy(p->ns, "bench", 5);
    p->key[0] = 'k';
    int len = stamp ? snprintf(reinterpret_cast<char *>(p->value), 48, "%" PRIu64, now_ns())
                    : snprintf(reinterpret_cast<char *>(p->value), 48, "%d:%ld", t, i);
    p->len = static_cast<uint32_t>(len);
    n->record = p;
    append(n);
  }
  g.running--;
}

void open_common(lua_State *L, int fn_idx, Kind kind, uv_async_cb deliver) {
  if (g.kind != NONE) luaL_error(L, "floor already started");
  luaL_checktype(L, fn_idx, LUA_TFUNCTION);
  g.ctx = luv_context(L);
  g.L = luv_state(L);
  lua_pushvalue(L, fn_idx);
  g.fn_ref = luaL_ref(L, LUA_GLOBALSINDEX);
  if (kind != SLOT) {
    if (luaL_loadbuffer(L, kv_call_chunk, sizeof kv_call_chunk - 1, "=floor") != 0) lua_error(L);
    lua_call(L, 0, 1);
    g.caller_ref = luaL_ref(L, LUA_GLOBALSINDEX);
  }
  init_floor_mutex(&g.m);
  uv_cond_init(&g.room);
  g.active = g.spare = Buf{};
  g.head = g.tail = nullptr;
  g.queued = 0;
  g.slot_pending = false;
  g.async = static_cast<uv_async_t *>(calloc(1, sizeof(uv_async_t)));
  uv_async_init(luv_loop(L), g.async, deliver);
  g.kind = kind;
}

int l_start(lua_State *L) {
  static const char *const kinds[] = {"kv", "slot", nullptr};
  int k = luaL_checkoption(L, 1, nullptr, kinds);
  int status;
  if (k == 0) {
    size_t len;
    const char *ns = luaL_optlstring(L, 3, "bench", &len);
    if (len > QM_KVPAIR_NAME_LEN) return luaL_error(L, "namespace too long");
    open_common(L, 2, KV, floor_deliver_kv);
    memcpy(g.ns, ns, len + 1);
    status = qm_prov_kvpair_register_update_callback(kv_update, &g, g.ns);
  } else {
    open_common(L, 2, SLOT, floor_deliver_slot);
    status = qm_device_register_notification(1, slot_update, &g);
  }
  if (status != 0) return luaL_error(L, "floor: registration refused (%d)", status);
  return 0;
}

int l_start_naive(lua_State *L) {
  int threads = static_cast<int>(luaL_checkinteger(L, 2));
  long count = static_cast<long>(luaL_checkinteger(L, 3));
  double rate = luaL_optnumber(L, 4, 0);
  bool stamp = lua_toboolean(L, 5);
  open_common(L, 1, NAIVE, floor_deliver_naive);
  g.running = threads;
  for (int t = 0; t < threads; t++) g.producers.emplace_back(produce_naive, t, count, rate, stamp);
  return 0;
}

int l_done(lua_State *L) {
  lua_pushboolean(L, g.running.load() == 0);
  return 1;
}

int l_stop(lua_State *L) {
  if (g.kind == KV) qm_prov_kvpair_deregister_update_callback(kv_update, &g, g.ns);
  if (g.kind == SLOT) qm_device_deregister_notification(&g);
  for (auto &t : g.producers) t.join();
  g.producers.clear();
  if (g.kind == NONE) return 0;
  // whatever is still queued goes with the floor
  for (KvNode *n = g.head; n;) {
    KvNode *next = n->next;
    free(n->record);
    free(n);
    n = next;
  }
  free(g.active.data);
  free(g.spare.data);
  g.active = g.spare = Buf{};
  uv_close(reinterpret_cast<uv_handle_t *>(g.async), [](uv_handle_t *h) { free(h); });
  uv_cond_destroy(&g.room);
  uv_mutex_destroy(&g.m);
  luaL_unref(L, LUA_GLOBALSINDEX, g.fn_ref);
  luaL_unref(L, LUA_GLOBALSINDEX, g.caller_ref);
  g.fn_ref = g.caller_ref = LUA_NOREF;
  g.kind = NONE;
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_bridge_floor(lua_State *L) {
  static const luaL_Reg f[] = {{"start", l_start},
                               {"start_naive", l_start_naive},
                               {"done", l_done},
                               {"stop", l_stop},
                               {nullptr, nullptr}};
  lua_newtable(L);
  for (const luaL_Reg *r = f; r->name; r++) {
    lua_pushcfunction(L, r->func);
    lua_setfield(L, -2, r->name);
  }
  return 1;
}
