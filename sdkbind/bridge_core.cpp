// The Core pool, the module's wake-up hub and the lifecycle of listener Cores
// (bridge_core.hpp).
#include <atomic>

#include "qmlib_native.hpp"

namespace sdkb {

namespace {

// The module's one wake-up and its ready list of Cores with news.
struct Hub {
  Wakeup w;  // first: the async handle, the Lua state and the policy
  gw::Walkable walk;
  uv_mutex_t mutex;  // guards the ready list
  gw::ListNode ready;
};

struct Bridges {
  Hub *hub;
  int holds;
  int delivering;    // depth of hub deliveries on the loop thread
  int free_pending;  // teardown ended during a delivery: free when it unwinds
  gw::ListNode live;
};
Bridges g_bridges;

// The pool of listener Cores. A token is (generation << index_bits) | index; index 0 names
// no slot and generations start at 1, so no token is NULL. Slot i (from 1) lies in chunk k,
// which holds chunk_base << k slots; chunks are published before any of their tokens is
// handed out and freed only at teardown, so an SDK thread can always look a token up.
constexpr int index_bits = sizeof(uintptr_t) == 8 ? 24 : 16;
constexpr uintptr_t index_mask = (uintptr_t{1} << index_bits) - 1;
constexpr uintptr_t last_generation = ~uintptr_t{0} >> index_bits;
constexpr unsigned chunk_base = 16;
constexpr int max_chunks = 32;
// Long beyond any callback still on its way: a slot whose generations ran out starts again
// from the first only after this.
constexpr uint64_t rest_ns = 600ull * 1000 * 1000 * 1000;

struct Pool {
  std::atomic<PoolSlot *> chunk[max_chunks];
  uintptr_t made;          // slots made, loop thread
  gw::ListNode free_list;  // loop thread; the last given back is reused first
  gw::ListNode resting;    // spent slots, oldest first
};
Pool g_pool;

// The list heads are zero-filled statics: made empty on first use.
gw::ListNode &head(gw::ListNode &h) {
  if (!h.next) gw::list_init(h);
  return h;
}
Core *core_of_link(gw::ListNode *n) {
  return n ? gw::list_entry<Core, offsetof(Core, link)>(n) : nullptr;
}
Core *core_of_ready(gw::ListNode *n) {
  return n ? gw::list_entry<Core, offsetof(Core, ready)>(n) : nullptr;
}

int chunk_of(uintptr_t i, uintptr_t *offset) {
  uintptr_t j = (i - 1) / chunk_base + 1;
  int k = static_cast<int>(sizeof(unsigned long long) * 8 - 1) - __builtin_clzll(j);
  *offset = (i - 1) - chunk_base * ((uintptr_t{1} << k) - 1);
  return k;
}

Core *slot_at(uintptr_t i) {
  if (i == 0 || i > index_mask) return nullptr;
  uintptr_t off;
  int k = chunk_of(i, &off);
  PoolSlot *chunk = g_pool.chunk[k].load(std::memory_order_acquire);
  return chunk ? &chunk[off].core : nullptr;
}

uintptr_t generation_of(uintptr_t token) { return token >> index_bits; }

// A new slot, in a new chunk when the last one is full; NULL when out of memory or tokens.
Core *make_slot() {
  uintptr_t i = g_pool.made + 1;
  if (i > index_mask) return nullptr;
  uintptr_t off;
  int k = chunk_of(i, &off);
  if (off == 0) {
    size_t n = size_t{chunk_base} << k;
    auto *chunk = static_cast<PoolSlot *>(calloc(n, sizeof(PoolSlot)));
    if (!chunk) return nullptr;
    for (size_t x = 0; x < n; x++) {
      Core &c = chunk[x].core;
      init_bridge_mutex(&c.mutex);
      c.closed = 1;
      c.token = (uintptr_t{1} << index_bits) | (i + x);
    }
    g_pool.chunk[k].store(chunk, std::memory_order_release);
  }
  g_pool.made = i;
  return slot_at(i);
}

void free_pool() {
  for (int k = 0; k < max_chunks; k++) {
    PoolSlot *chunk = g_pool.chunk[k].load(std::memory_order_relaxed);
    if (!chunk) continue;
    size_t n = size_t{chunk_base} << k;
    for (size_t x = 0; x < n; x++) uv_mutex_destroy(&chunk[x].core.mutex);
    free(chunk);
    g_pool.chunk[k].store(nullptr, std::memory_order_relaxed);
  }
  g_pool.made = 0;
  gw::list_init(g_pool.free_list);
  gw::list_init(g_pool.resting);
}

// A closed Core that nothing holds any more serves again: at once, or after its rest.
void pool_put(Core *c) {
  if (c->spent) {
    c->rest_until = uv_hrtime() + rest_ns;
    gw::list_insert_tail(head(g_pool.resting), c->link);
    return;
  }
  gw::list_insert_head(head(g_pool.free_list), c->link);
}

// A parked Core goes back to the pool once the hub holds it neither for a wake-up nor for a
// delivery.
void settle(Core *c) {
  if (!c->parked || c->delivering) return;
  {
    Lock g(c->mutex);
    if (c->pending) return;
  }
  c->parked = 0;
  pool_put(c);
}

void live_unlink(Core *c) {
  gw::list_remove(c->link);
  c->listed = 0;
}

void free_all_cores() {
  while (Core *c = core_of_link(gw::list_first(head(g_bridges.live)))) live_unlink(c);
  free_pool();
}

void hub_cb(uv_async_t *a) {
  Hub *hub = reinterpret_cast<Hub *>(a);
  gw::ListNode list;  // this wake-up's Cores, loop thread only
  {
    Lock g(hub->mutex);
    gw::list_move(hub->ready, list);
  }
  g_bridges.delivering++;
  while (Core *c = core_of_ready(gw::list_first(list))) {
    gw::list_remove(c->ready);
    // Closed, or the module torn down by a call: nothing is delivered, and a static bridge
    // is left ready to be posted again when it reopens.
    if (c->closed || g_bridges.free_pending) {
      {
        Lock g(c->mutex);
        c->pending = 0;
      }
      if (!g_bridges.free_pending) settle(c);
      continue;
    }
    // A Core being delivered is not reused, whatever the calls do, until the delivery ends.
    c->delivering++;
    if (c->deliver)
      c->deliver(&hub->w, c);
    else if (c->shared_cb)
      c->shared_cb(&hub->w.async);
    c->delivering--;
    // Torn down by a call: the pool goes with the module once the outermost delivery ends.
    if (!g_bridges.free_pending) settle(c);
  }
  if (--g_bridges.delivering == 0 && g_bridges.free_pending) {
    g_bridges.free_pending = 0;
    free_all_cores();
  }
}

}  // namespace

Wakeup *module_wakeup(lua_State *L) {
  if (g_bridges.hub) return &g_bridges.hub->w;
  gw::walk_prepare(L);
  auto *hub = static_cast<Hub *>(calloc(1, sizeof(Hub)));
  if (!hub) return nullptr;
  if (uv_async_init(luv_loop(L), &hub->w.async, hub_cb) != 0) {
    free(hub);
    return nullptr;
  }
  init_bridge_mutex(&hub->mutex);
  gw::list_init(hub->ready);
  hub->w.ctx = context(L);
  hub->w.L = hub->w.ctx->L;
  gw::make_walkable(L, reinterpret_cast<uv_handle_t *>(&hub->w.async), &hub->walk);
  uv_unref(reinterpret_cast<uv_handle_t *>(&hub->w.async));
  g_bridges.hub = hub;
  return &hub->w;
}

void make_ready(Core *c) {
  Hub *hub = g_bridges.hub;
  if (!hub) return;
  {
    Lock g(hub->mutex);
    gw::list_insert_tail(hub->ready, c->ready);
  }
  uv_async_send(&hub->w.async);
}

bool hold(lua_State *L) {
  Wakeup *w = module_wakeup(L);
  if (!w) return false;
  if (g_bridges.holds++ == 0) uv_ref(reinterpret_cast<uv_handle_t *>(&w->async));
  return true;
}

void release_hold() {
  if (g_bridges.holds > 0 && --g_bridges.holds == 0 && g_bridges.hub)
    uv_unref(reinterpret_cast<uv_handle_t *>(&g_bridges.hub->w.async));
}

Core *core_at(void *context) { return slot_at(reinterpret_cast<uintptr_t>(context) & index_mask); }

Core *lock_context(void *context) {
  Core *c = core_at(context);
  if (!c) return nullptr;
  uv_mutex_lock(&c->mutex);
  if (!c->closed && c->token == reinterpret_cast<uintptr_t>(context)) return c;
  uv_mutex_unlock(&c->mutex);
  return nullptr;
}

void *owner_of(uintptr_t token) {
  Core *c = slot_at(token & index_mask);
  return c && !c->closed && c->token == token ? c->owner : nullptr;
}

Core *take_core() {
  Core *c = nullptr;
  Core *oldest = core_of_link(gw::list_first(head(g_pool.resting)));
  Core *last_back = core_of_link(gw::list_first(head(g_pool.free_list)));
  if (oldest && oldest->rest_until <= uv_hrtime()) {
    c = oldest;
    gw::list_remove(c->link);
  } else if (last_back) {
    c = last_back;
    gw::list_remove(c->link);
  } else if (!(c = make_slot())) {
    return nullptr;
  }
  // Closed, so no SDK thread looks at the room: it is cleared outside the lock, from the
  // end of the Core on (a container less aligned than the room starts before it).
  memset(reinterpret_cast<unsigned char *>(c) + sizeof(Core), 0, sizeof(PoolSlot) - sizeof(Core));
  c->ready = gw::ListNode{};
  c->deliver = nullptr;
  c->shared_cb = nullptr;
  c->ref = LUA_NOREF;
  c->owner = nullptr;
  c->kind = nullptr;
  c->link = gw::ListNode{};
  c->listed = c->delivering = c->parked = c->spent = 0;
  Lock g(c->mutex);
  c->pending = 0;
  c->closed = 0;
  return c;
}

void give_back(Core *c, bool kept) {
  if (c->listed) live_unlink(c);
  c->owner = nullptr;
  bool held;
  {
    Lock g(c->mutex);
    c->closed = 1;
    uintptr_t gen = generation_of(c->token);
    c->spent = gen == last_generation;
    c->token = ((c->spent ? 1 : gen + 1) << index_bits) | (c->token & index_mask);
    held = c->pending != 0;
  }
  if (kept) return;  // stays in its chunk, out of use, until teardown
  if (held || c->delivering)
    c->parked = 1;
  else
    pool_put(c);
}

void link_live(Core *c) {
  gw::list_insert_tail(head(g_bridges.live), c->link);
  c->listed = 1;
}

void each_live(const char *mt, void (*fn)(lua_State *, void *), lua_State *L) {
  gw::ListNode &live = head(g_bridges.live);
  for (gw::ListNode *n = live.next; n != &live;) {
    Core *c = core_of_link(n);
    n = n->next;
    if (c->kind == mt && c->owner) fn(L, c->owner);
  }
}

void end_bridges() {
  // Anything left live belongs to no area's teardown: detach it without an SDK call.
  gw::ListNode &live = head(g_bridges.live);
  for (gw::ListNode *n = live.next; n != &live; n = n->next) {
    Core *c = core_of_link(n);
    if (c->owner) static_cast<Bridge *>(c->owner)->core = nullptr;
    c->owner = nullptr;
    Lock g(c->mutex);
    c->closed = 1;
  }
  if (Hub *hub = g_bridges.hub) {
    while (Core *c = core_of_ready(gw::list_first(hub->ready))) {
      gw::list_remove(c->ready);
      Lock g(c->mutex);
      c->pending = 0;
    }
    g_bridges.hub = nullptr;
    uv_mutex_destroy(&hub->mutex);
    uv_close(reinterpret_cast<uv_handle_t *>(&hub->w.async), free_uv_handle);
  }
  g_bridges.holds = 0;
  if (g_bridges.delivering)
    g_bridges.free_pending = 1;
  else
    free_all_cores();
}

bool is_handle(lua_State *L, int idx, const char *mt) {
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return false;
  luaL_getmetatable(L, mt);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

}  // namespace sdkb
