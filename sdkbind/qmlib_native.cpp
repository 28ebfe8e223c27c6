// The sdkbind module: entry, registration, status results, teardown and system control.
#include "qmlib_native.hpp"

#include <atomic>
#include <climits>
#include <initializer_list>
#include <cstdlib>

#include <uthash.h>

namespace {

const char *const status_names[] = {
    nullptr,
    "QM_STATUS_ERROR",
    "QM_STATUS_RESOURCE_BUSY",
    "QM_STATUS_INVALID_PARAMETER",
    "QM_STATUS_RESOURCE_UNAVAILABLE",
};

const char *const slot_kinds[] = {"bootloader", "firmware", "cust_config",
                                  "devimage",   "dev_config", "key"};

const char *const pdopts[] = {"none", "ignition", "timedwait", "igntwait", nullptr};

}  // namespace

int push_qm_status(lua_State *L, int status) {
  if (status == QM_STATUS_OK) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushboolean(L, 1);
  lua_pushstring(L, status > 0 && status <= QM_STATUS_RESOURCE_UNAVAILABLE
                        ? status_names[status]
                        : "UNKNOWN_ERROR");
  return 2;
}

void free_uv_handle(uv_handle_t *handle) { free(handle); }

// ---- the crossing to Lua (qmlib_bridge.hpp) ----

namespace qm {

namespace {

// The module's one wake-up and its ready list of Cores with news.
struct Hub {
  Wakeup w;  // first: the async handle, the Lua state and the policy
  gw::Walkable walk;
  uv_mutex_t mutex;  // guards the ready list
  Core *ready, *ready_last;
};

struct Bridges {
  Hub *hub;
  int holds;
  int delivering;    // depth of hub deliveries on the loop thread
  int free_pending;  // teardown ended during a delivery: free when it unwinds
  int closing;
  Core live;         // list head (prev/next only)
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
  uintptr_t made;               // slots made, loop thread
  Core *free_list;              // loop thread
  Core *resting, *resting_last;  // spent slots, oldest first
};
Pool g_pool;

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
  g_pool.free_list = g_pool.resting = g_pool.resting_last = nullptr;
}

// A closed Core that nothing holds any more serves again: at once, or after its rest.
void pool_put(Core *c) {
  c->next = nullptr;
  if (c->spent) {
    c->rest_until = uv_hrtime() + rest_ns;
    (g_pool.resting_last ? g_pool.resting_last->next : g_pool.resting) = c;
    g_pool.resting_last = c;
    return;
  }
  c->next = g_pool.free_list;
  g_pool.free_list = c;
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

// Worker requests: the pool side checks the generation and the closing flag without a lock
// (a pool thread may take up a request after teardown, so nothing here is ever destroyed);
// teardown sleeps on the condition only while an SDK call is running.
struct Workers {
  uv_mutex_t mutex;
  uv_cond_t idle;
  // Read by every request: kept off the line that the running count keeps changing.
  alignas(64) std::atomic<int> closing;
  std::atomic<unsigned> epoch;
  alignas(64) std::atomic<int> running;  // SDK calls in progress on the pool
  alignas(64) int queued;                // loop thread: queued and not yet finished
};
Workers g_work;
uv_mutex_t lanes_mutex;  // the ordered requests' lanes, below
uv_once_t work_once = UV_ONCE_INIT;
void init_work() {
  uv_mutex_init(&g_work.mutex);
  uv_cond_init(&g_work.idle);
  uv_mutex_init(&lanes_mutex);
}

void list_init(Core &head) {
  if (!head.next) head.next = head.prev = &head;
}
void list_unlink(Core *c) {
  c->prev->next = c->next;
  c->next->prev = c->prev;
  c->prev = c->next = nullptr;
  c->listed = 0;
}
void list_push(Core &head, Core *c, int which) {
  list_init(head);
  c->prev = head.prev;
  c->next = &head;
  head.prev->next = c;
  head.prev = c;
  c->listed = which;
}

void free_all_cores() {
  list_init(g_bridges.live);
  while (g_bridges.live.next != &g_bridges.live) list_unlink(g_bridges.live.next);
  free_pool();
}

void hub_cb(uv_async_t *a) {
  Hub *hub = reinterpret_cast<Hub *>(a);
  Core *list;
  {
    Lock g(hub->mutex);
    list = hub->ready;
    hub->ready = hub->ready_last = nullptr;
  }
  g_bridges.delivering++;
  while (Core *c = list) {
    list = c->ready_next;
    c->ready_next = nullptr;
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
  hub->w.ctx = context(L);
  hub->w.L = hub->w.ctx->L;
  gw::make_walkable(L, reinterpret_cast<uv_handle_t *>(&hub->w.async), &hub->walk);
  uv_unref(reinterpret_cast<uv_handle_t *>(&hub->w.async));
  g_bridges.hub = hub;
  return &hub->w;
}

void post(Core *c) {
  Hub *hub = g_bridges.hub;
  if (!hub) return;
  {
    Lock g(hub->mutex);
    c->ready_next = nullptr;
    (hub->ready_last ? hub->ready_last->ready_next : hub->ready) = c;
    hub->ready_last = c;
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
  if (g_pool.resting && g_pool.resting->rest_until <= uv_hrtime()) {
    c = g_pool.resting;
    g_pool.resting = c->next;
    if (!g_pool.resting) g_pool.resting_last = nullptr;
  } else if (g_pool.free_list) {
    c = g_pool.free_list;
    g_pool.free_list = c->next;
  } else if (!(c = make_slot())) {
    return nullptr;
  }
  // Closed, so no SDK thread looks at the room: it is cleared outside the lock.
  memset(reinterpret_cast<PoolSlot *>(c)->room, 0, sizeof(PoolSlot::room));
  c->ready_next = nullptr;
  c->deliver = nullptr;
  c->shared_cb = nullptr;
  c->ref = LUA_NOREF;
  c->owner = nullptr;
  c->kind = nullptr;
  c->prev = c->next = nullptr;
  c->listed = c->delivering = c->parked = c->spent = 0;
  Lock g(c->mutex);
  c->pending = 0;
  c->closed = 0;
  return c;
}

void give_back(Core *c, bool kept) {
  if (c->listed) list_unlink(c);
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

void link_live(Core *c) { list_push(g_bridges.live, c, 1); }

void each_live(const char *mt, void (*fn)(lua_State *, void *), lua_State *L) {
  list_init(g_bridges.live);
  for (Core *c = g_bridges.live.next; c != &g_bridges.live;) {
    Core *next = c->next;
    if (c->kind == mt && c->owner) fn(L, c->owner);
    c = next;
  }
}

void end_bridges() {
  // Anything left live belongs to no area's teardown: detach it without an SDK call.
  list_init(g_bridges.live);
  for (Core *c = g_bridges.live.next; c != &g_bridges.live; c = c->next) {
    if (c->owner) static_cast<Bridge *>(c->owner)->core = nullptr;
    c->owner = nullptr;
    Lock g(c->mutex);
    c->closed = 1;
  }
  if (Hub *hub = g_bridges.hub) {
    for (Core *c = hub->ready; c;) {
      Core *next = c->ready_next;
      c->ready_next = nullptr;
      Lock g(c->mutex);
      c->pending = 0;
      c = next;
    }
    hub->ready = hub->ready_last = nullptr;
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

bool closing() { return g_bridges.closing != 0; }

void start_workers() {
  uv_once(&work_once, init_work);
  g_work.epoch.fetch_add(1);
  g_work.closing.store(0);
  g_bridges.closing = 0;
}

void stop_workers() {
  uv_once(&work_once, init_work);
  g_bridges.closing = 1;
  g_work.closing.store(1);
  Lock g(g_work.mutex);
  while (g_work.running.load() > 0) uv_cond_wait(&g_work.idle, &g_work.mutex);
}

// Either the pool thread sees closing, or teardown sees it running (both sequentially
// consistent), so no SDK call starts after teardown stopped waiting.
bool work_begin(WorkHead &h) {
  g_work.running.fetch_add(1);
  if (!g_work.closing.load() && h.epoch == g_work.epoch.load()) return true;
  work_end();
  h.status = QM_STATUS_ERROR;
  return false;
}

void work_end() {
  if (g_work.running.fetch_sub(1) == 1 && g_work.closing.load()) {
    Lock g(g_work.mutex);
    uv_cond_broadcast(&g_work.idle);
  }
}

unsigned work_epoch() { return g_work.epoch.load(); }

void work_queued(int delta) { g_work.queued += delta; }

// Ordered requests on the pool, one per key and module generation, hashed into buckets;
// each heads the chain of those waiting behind it. The keys alive at once are few (a
// gateway's interfaces and modems), so the buckets never grow. A request of a generation
// torn down still leaves its lane on the loop of the state that made it, which may run
// while a new state queues: the lock keeps the two apart, and the generation keeps a new
// request from waiting behind an old one.
constexpr unsigned n_buckets = 256;
WorkHead *g_lanes[n_buckets];

unsigned key_hash(const char *key) {
  unsigned h = 2166136261u;  // FNV-1a
  for (; *key; key++) h = (h ^ static_cast<unsigned char>(*key)) * 16777619u;
  return h;
}

bool lane_enter(WorkHead &h, const char *key) {
  h.key = key;
  h.hash = key_hash(key);
  h.wait_next = nullptr;
  h.wait_last = &h;
  Lock g(lanes_mutex);
  WorkHead *&bucket = g_lanes[h.hash % n_buckets];
  for (WorkHead *o = bucket; o; o = o->lane_next)
    if (o->hash == h.hash && o->epoch == h.epoch && strcmp(o->key, key) == 0) {
      o->wait_last->wait_next = &h;
      o->wait_last = &h;
      return false;
    }
  h.lane_next = bucket;
  bucket = &h;
  return true;
}

void lane_leave(WorkHead &h) {
  WorkHead *n;
  {
    Lock g(lanes_mutex);
    WorkHead **p = &g_lanes[h.hash % n_buckets];
    while (*p != &h) p = &(*p)->lane_next;
    n = h.wait_next;
    if (!n) {
      *p = h.lane_next;
      return;
    }
    n->wait_last = h.wait_last;
    n->lane_next = h.lane_next;
    *p = n;
  }
  int rc = uv_queue_work(n->work.loop, &n->work, n->run, n->after);
  if (rc != 0) {
    // Only a missing callback makes libuv refuse: report the request as failed, in its turn.
    n->status = QM_STATUS_ERROR;
    n->after(&n->work, rc);
  }
}

bool is_handle(lua_State *L, int idx, const char *mt) {
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return false;
  luaL_getmetatable(L, mt);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

}  // namespace qm

// Which opening of the module is live: 0 while it is closed. A function kept in a local
// past teardown (or from an earlier opening) raises before it can reach the SDK, which has
// been de-initialised.
static unsigned live_opening, openings;

// Every registered function runs through this gate, which carries the function's entry and
// the opening it belongs to as upvalues; the function itself is called in the same frame.
static int gated(lua_State *L) {
  if (live_opening == 0 ||
      static_cast<unsigned>(lua_tointeger(L, lua_upvalueindex(2))) != live_opening)
    return luaL_error(L, "sdkbind is closed");
  return static_cast<const luaL_Reg *>(lua_touserdata(L, lua_upvalueindex(1)))->func(L);
}

void qmlib_register(lua_State *L, const luaL_Reg *r) {
  luaL_checkstack(L, 21, "too many upvalues");
  for (; r->name; r++) {
    lua_pushstring(L, r->name);
    lua_pushlightuserdata(L, const_cast<luaL_Reg *>(r));
    lua_pushinteger(L, static_cast<lua_Integer>(live_opening));
    lua_pushcclosure(L, gated, 2);
    lua_settable(L, -3);
  }
}

void qmlib_add_subtable(lua_State *L, const char *key, const luaL_Reg *r, int size_hint) {
  lua_pushstring(L, key);
  lua_createtable(L, 0, size_hint);
  qmlib_register(L, r);
  lua_rawset(L, -3);
}

// ---- system control ----

static int _qm_get_serial_number(lua_State *L) {
  char *text = nullptr;
  int status = qm_get_serial_number(&text);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  if (text)
    lua_pushstring(L, text);
  else
    lua_pushnil(L);
  free(text);
  return 2;
}

static int _qm_get_slot_list(lua_State *L) {
  qm_slot_list *list = nullptr;
  int status = qm_get_slot_list(&list);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  int count = list ? list->count : 0;
  lua_createtable(L, count, 0);
  for (int i = 0; i < count; i++) {
    const qm_slot &s = list->slots[i];
    lua_createtable(L, 0, 5);
    lua_pushstring(L, s.type >= 0 && s.type <= QM_SLOT_KEY ? slot_kinds[s.type] : "unknown");
    lua_setfield(L, -2, "type");
    lua_pushboolean(L, s.active != 0);
    lua_setfield(L, -2, "active");
    set_integer(L, "size", s.size);
    set_nstring(L, "version", s.version, sizeof s.version);
    set_nstring(L, "uid", s.uid, sizeof s.uid);
    lua_rawseti(L, -2, i + 1);
  }
  free(list);
  return 2;
}

static int _qm_reset_system(lua_State *L) {
  const char *requester = opt_name(L, 1, "requester", "tarnwick");
  auto code = static_cast<uint8_t>(gw::opt_int64(L, 2, 0));
  return push_qm_status(L, qm_reset_system(code, requester));
}

static int _qm_reset_peripherals(lua_State *L) {
  return push_qm_status(L, qm_reset_peripherals());
}

static int _qm_prov_check_update(lua_State *L) {
  uint8_t flag = lua_type(L, 1) == LUA_TBOOLEAN && lua_toboolean(L, 1) ? 1 : 0;
  return push_qm_status(L, qm_prov_check_update(flag));
}

static int _qm_prov_set_automatic(lua_State *L) {
  if (lua_type(L, 1) != LUA_TBOOLEAN) return luaL_error(L, "arg #1 must be a boolean");
  return push_qm_status(L, qm_prov_set_automatic(lua_toboolean(L, 1) ? 1 : 0));
}

static int _qm_system_power_down(lua_State *L) {
  int mode = check_option(L, 1, "none", pdopts);
  return push_qm_status(L, qm_system_power_down(mode));
}

static int _qm_system_set_timed_wakeup(lua_State *L) {
  lua_Number n = luaL_checknumber(L, 1);
  if (n < 0) return luaL_error(L, "argument must be a positive number");
  // Beyond 32 bits the SDK would see a wrapped, possibly negative, value.
  luaL_argcheck(L, n <= INT32_MAX, 1, "value out of range");
  return push_qm_status(L, qm_system_set_timed_wakeup(static_cast<int32_t>(n)));
}

// ---- provisioning key-value store ----

namespace {

struct kv_ns_entry;

// The content of a "qmkvint.proc" handle.
struct kv_listener {
  qm::ListenerLink link;  // first; its ticket: an update reaches only listeners started before it
  int ref;                // LUA_NOREF once stopped
  kv_ns_entry *entry;     // NULL once stopped or detached by teardown
};

struct kv_ns_entry {
  int registered;
  qm::Core *core;  // from the pool: its token is the SDK's context for this namespace
  qm::ListenerList listeners;
  // The namespace and the last key delivered, as referenced Lua strings: updates of a
  // namespace mostly repeat them, and pushing a kept string is cheaper than interning.
  int ns_ref, key_ref;
  uint8_t key_len;
  char key[QM_KVPAIR_NAME_LEN];
  char ns[QM_KVPAIR_NAME_LEN];
  UT_hash_handle hh;
};

// Updates waiting for the loop thread, as records one after the other in blocks of 64 KB,
// each record the update's namespace, key and value texts behind a small header: a backlog
// costs what its texts take (a short update about 40 bytes), the SDK's record is freed in
// its callback on the thread that allocated it, and the allocator is visited once per
// block rather than once per update. Guarded by the Core's mutex except where said.
struct kv_record {
  uintptr_t token;  // the entry's, as the SDK gave it; 0 once purged (its namespace went)
  uint32_t len;
  uint8_t ns_len, key_len;
  const char *text() const { return reinterpret_cast<const char *>(this + 1); }
  static constexpr size_t size_for(size_t text) {
    return (sizeof(kv_record) + text + 7) & ~size_t{7};
  }
  size_t size() const { return size_for(size_t{ns_len} + key_len + len); }
};

struct kv_block {
  kv_block *next;
  size_t used;  // bytes of records written
  static constexpr size_t capacity = 64 * 1024 - 2 * sizeof(void *) - 16;
  alignas(8) char data[capacity];
  kv_record *at(size_t pos) { return reinterpret_cast<kv_record *>(data + pos); }
};
static_assert(kv_record::size_for(2 * QM_KVPAIR_NAME_LEN + QM_KVPAIR_VALUE_LEN) <=
              kv_block::capacity);

struct kv_log {
  qm::Core core;
  int made, open_;
  kv_block *head, *tail;  // pending
  kv_block *spare;        // spent blocks for the SDK side to reuse
  int spares;
  static constexpr int max_spares = 8;
  kv_block *batch;  // detached, loop thread only: delivered from batch_pos on
  size_t batch_pos;
  int draining;  // drains in progress: the batch's blocks are theirs to free

  bool is_open() const { return open_ != 0; }

  bool open(lua_State *L, uv_async_cb cb) {
    core.shared_cb = cb;
    core.deliver = nullptr;
    return qm::open_static_core(L, core, made, open_);
  }

  // Loop thread: pending and detached records are dropped, blocks freed.
  void close() {
    if (!open_) return;
    open_ = 0;
    kv_block *pending, *spent;
    {
      qm::Lock g(core.mutex);
      core.closed = 1;
      pending = head;
      spent = spare;
      head = tail = spare = nullptr;
      spares = 0;
    }
    qm::free_chain(pending);
    qm::free_chain(spent);
    if (draining) {
      // A record being delivered may lie in the batch: its records are dropped, and the
      // drain frees the blocks as it passes them.
      drop_all(batch, batch_pos);
    } else {
      qm::free_chain(batch);
      batch = nullptr;
      batch_pos = 0;
    }
    qm::release_hold();
  }

  template <class Pred> static void drop_if(kv_block *b, size_t pos, Pred pred) {
    for (; b; b = b->next, pos = 0)
      for (; pos < b->used; pos += b->at(pos)->size())
        if (pred(b->at(pos)->token)) b->at(pos)->token = 0;
  }
  static void drop_all(kv_block *b, size_t pos) {
    drop_if(b, pos, [](uintptr_t) { return true; });
  }

  // SDK thread: appends the update, copied; false when closed or out of memory.
  bool push(uintptr_t token, const qm_kvpair *u, size_t ns_len, size_t key_len, uint32_t len) {
    if (!made) return false;
    size_t need = kv_record::size_for(ns_len + key_len + len);
    uv_mutex_lock(&core.mutex);
    if (core.closed) {
      uv_mutex_unlock(&core.mutex);
      return false;
    }
    if (!tail || tail->used + need > kv_block::capacity) {
      kv_block *b = spare;
      if (b) {
        spare = b->next;
        spares--;
      } else {
        uv_mutex_unlock(&core.mutex);
        if (!(b = static_cast<kv_block *>(malloc(sizeof(kv_block))))) return false;
        uv_mutex_lock(&core.mutex);
        if (core.closed) {
          uv_mutex_unlock(&core.mutex);
          free(b);
          return false;
        }
      }
      // (another producer may have added a block meanwhile: the rest of that one stays unused)
      b->next = nullptr;
      b->used = 0;
      (tail ? tail->next : head) = b;
      tail = b;
    }
    kv_record *r = tail->at(tail->used);
    r->token = token;
    r->len = len;
    r->ns_len = static_cast<uint8_t>(ns_len);
    r->key_len = static_cast<uint8_t>(key_len);
    char *t = reinterpret_cast<char *>(r + 1);
    memcpy(t, u->ns, ns_len);
    memcpy(t + ns_len, u->key, key_len);
    memcpy(t + ns_len + key_len, u->value, len);
    tail->used += need;
    bool wake = qm::mark_pending(&core);
    uv_mutex_unlock(&core.mutex);
    if (wake) qm::post(&core);
    return true;
  }

  // Loop thread: the records of an entry's token, pending or detached, are dropped.
  void purge(uintptr_t token) {
    auto of_e = [token](uintptr_t x) { return x == token; };
    drop_if(batch, batch_pos, of_e);
    if (!made) return;
    qm::Lock g(core.mutex);
    drop_if(head, 0, of_e);
  }

  // Loop thread: a spent block back to the SDK side, or freed when enough are kept.
  void give_back(kv_block *b) {
    {
      qm::Lock g(core.mutex);
      if (!core.closed && spares < max_spares) {
        b->next = spare;
        spare = b;
        spares++;
        return;
      }
    }
    free(b);
  }

  // Loop thread: begin(L) pushes what every delivery shares (it returns how many);
  // deliver(w, record) sees each record once, in order, and must be done with it before it
  // calls Lua: a call may close the log or purge (the record's block stays until the drain
  // passes it, whatever the calls or a collection do).
  template <class Deliver, class Begin> void drain(uv_async_t *a, Deliver deliver, Begin begin) {
    qm::Wakeup *w = qm::wakeup_of(a);
    if (!open_) return;
    int shared = begin(w->L);
    draining++;
    {
      qm::Lock g(core.mutex);
      if (head) {
        if (batch) {
          kv_block *last = batch;
          while (last->next) last = last->next;
          last->next = head;
        } else {
          batch = head;
          batch_pos = 0;
        }
        head = tail = nullptr;
      }
      core.pending = 0;
    }
    while (kv_block *b = batch) {
      if (batch_pos >= b->used) {
        batch = b->next;
        batch_pos = 0;
        give_back(b);
        continue;
      }
      kv_record *r = b->at(batch_pos);
      batch_pos += r->size();
      if (!r->token) continue;
      deliver(w, *r);
      if (!open_) break;  // closed by a listener: the rest was dropped
    }
    if (--draining == 0 && !open_) {
      qm::free_chain(batch);
      batch = nullptr;
      batch_pos = 0;
    }
    lua_pop(w->L, shared);
  }
};

struct kv_events_state {
  kv_log events;       // Core, pending updates
  kv_ns_entry *table;  // namespace entries (loop thread only)
  // The entry of the last token delivered: a backlog mostly repeats one namespace, and an
  // entry's removal forgets it.
  uintptr_t last_token;
  kv_ns_entry *last_entry;
  int caller_ref = LUA_NOREF;  // kv_call_chunk's function
};

kv_events_state g_pkvls;

constexpr const char *kv_mt = "qmkvint.proc";

// The update becomes ours (the SDK's contract): it is copied into the log and freed here,
// so that the loop thread never frees what an SDK thread's heap holds.
void _qm_prov_kvpair_update_cb(qm_kvpair *update, void *context) {
  if (!update) return;
  if (context) {
    size_t ns_len = strnlen(update->ns, sizeof update->ns);
    size_t key_len = strnlen(update->key, sizeof update->key);
    uint32_t len = update->len < QM_KVPAIR_VALUE_LEN ? update->len : QM_KVPAIR_VALUE_LEN;
    g_pkvls.events.push(reinterpret_cast<uintptr_t>(context), update, ns_len, key_len, len);
  }
  free(update);
}

void kv_unlink(kv_listener *h) {
  h->entry->listeners.remove(&h->link);
  h->entry = nullptr;
}

void *kv_context(const kv_ns_entry *e) { return reinterpret_cast<void *>(e->core->token); }

// The entry goes at once: a late or refused deregistration leaves the SDK calling with the
// entry's token, whose updates are dropped on delivery (the token names no entry any more).
void kv_remove_entry(lua_State *L, kv_ns_entry *e) {
  qm::unref(L, e->ns_ref);
  qm::unref(L, e->key_ref);
  bool kept = false;
  if (e->registered) {
    kept = qm_prov_kvpair_deregister_update_callback(_qm_prov_kvpair_update_cb, kv_context(e),
                                                      e->ns) != QM_STATUS_OK;
    e->registered = 0;
  }
  // Updates of this namespace still queued or in the batch being delivered go with it.
  g_pkvls.events.purge(e->core->token);
  e->listeners.abandon();
  HASH_DEL(g_pkvls.table, e);
  if (g_pkvls.last_entry == e) {
    g_pkvls.last_token = 0;
    g_pkvls.last_entry = nullptr;
  }
  qm::give_back(e->core, kept);
  free(e);
}

void _qm_check_destroy_kv_events() {
  if (g_pkvls.events.is_open() && !g_pkvls.table) g_pkvls.events.close();
}

// Calls a listener with its update table. Built in Lua, the table is a copy of a template
// whose keys are hashed already, which costs far less than a new table filled from C.
constexpr const char kv_call_chunk[] =
    "return function(fn, ns, key, value)\n"
    "  local t = { ns = false, key = false, value = false }\n"
    "  t.ns, t.key, t.value = ns, key, value\n"
    "  return fn(t)\n"
    "end\n";

int push_kv_caller(lua_State *L) {
  qm::push_ref(L, g_pkvls.caller_ref);
  return 1;
}

// One update to every listener of its namespace that was started before it, in start
// order; each gets a table of its own, made by the caller function on the top at entry
// (push_kv_caller).
void deliver_kv_event(qm::Wakeup *w, const kv_record &r) {
  lua_State *L = w->L;
  kv_ns_entry *e = g_pkvls.last_entry;
  if (r.token != g_pkvls.last_token) {
    e = static_cast<kv_ns_entry *>(qm::owner_of(r.token));
    if (!e) return;
    g_pkvls.last_token = r.token;
    g_pkvls.last_entry = e;
  }
  const char *t = r.text();
  if (r.ns_len == e->hh.keylen && memcmp(t, e->ns, r.ns_len) == 0)
    qm::push_ref(L, e->ns_ref);
  else
    lua_pushlstring(L, t, r.ns_len);
  const char *key = t + r.ns_len;
  if (r.key_len == e->key_len && memcmp(key, e->key, r.key_len) == 0) {
    qm::push_ref(L, e->key_ref);
  } else {
    lua_pushlstring(L, key, r.key_len);
    lua_pushvalue(L, -1);
    qm::set_ref(L, e->key_ref);
    memcpy(e->key, key, r.key_len);
    e->key_len = r.key_len;
  }
  lua_pushlstring(L, key + r.key_len, r.len);
  // r is not looked at again: the calls below may drop the block it lies in
  int base = lua_gettop(L) - 2;
  e->listeners.fan_out([&](qm::ListenerLink *l) {
    auto *h = reinterpret_cast<kv_listener *>(l);
    if (h->ref == LUA_NOREF) return;
    lua_pushvalue(L, base - 1);
    qm::push_ref(L, h->ref);
    for (int i = 0; i < 3; i++) lua_pushvalue(L, base + i);
    qm::call_lua(w, 4);
  });
  lua_settop(L, base - 1);
}

void _qm_kv_events_async_cb(uv_async_t *a) {
  g_pkvls.events.drain(a, deliver_kv_event, push_kv_caller);
}

// Copies text into a 64-byte field, cut at 64 bytes.
void put_name(char (&field)[QM_KVPAIR_NAME_LEN], const char *text, size_t len) {
  memcpy(field, text, len < sizeof field ? len : sizeof field);
}

// Namespace and key from arguments 1 and 2; may raise, so pair must own nothing yet.
void read_names(lua_State *L, qm_kvpair &pair) {
  size_t ns_len, key_len;
  const char *ns = check_name(L, 1, "namespace", &ns_len);
  const char *key = check_name(L, 2, "key", &key_len);
  put_name(pair.ns, ns, ns_len);
  put_name(pair.key, key, key_len);
}

}  // namespace

static int _qm_prov_kvpair_get(lua_State *L) {
  qm_kvpair request{};
  read_names(L, request);
  qm_kvpair *result = nullptr;
  int status = qm_prov_kvpair_get(&request, &result);
  if (status != QM_STATUS_OK || !result) {
    free(result);
    return push_qm_status(L, status != QM_STATUS_OK ? status : QM_STATUS_ERROR);
  }
  lua_pushnil(L);
  lua_pushlstring(L, reinterpret_cast<const char *>(result->value),
                  result->len < QM_KVPAIR_VALUE_LEN ? result->len : QM_KVPAIR_VALUE_LEN);
  free(result);
  return 2;
}

static int _qm_prov_kvpair_set(lua_State *L) {
  size_t ns_len, key_len, value_len;
  const char *ns = check_name(L, 1, "namespace", &ns_len);
  const char *key = check_name(L, 2, "key", &key_len);
  const char *value = luaL_checklstring(L, 3, &value_len);
  auto *pair = static_cast<qm_kvpair *>(calloc(1, sizeof(qm_kvpair)));
  if (!pair) return luaL_error(L, "not enough memory");
  put_name(pair->ns, ns, ns_len);
  put_name(pair->key, key, key_len);
  pair->len = static_cast<uint32_t>(value_len < QM_KVPAIR_VALUE_LEN ? value_len
                                                                     : QM_KVPAIR_VALUE_LEN);
  memcpy(pair->value, value, pair->len);
  int status = qm_prov_kvpair_set(pair);
  free(pair);
  return push_qm_status(L, status);
}

static int _qm_prov_kvpair_del(lua_State *L) {
  qm_kvpair pair{};
  read_names(L, pair);
  return push_qm_status(L, qm_prov_kvpair_del(&pair));
}

static int _qm_prov_kvpair_list(lua_State *L) {
  const char *ns = check_name(L, 1, "namespace");
  int count = 0;
  char *keys = nullptr;
  int status = qm_prov_kvpair_list(ns, &count, &keys);
  if (status != QM_STATUS_OK) {
    free(keys);
    return push_qm_status(L, status);
  }
  if (!keys) count = 0;
  lua_pushnil(L);
  lua_createtable(L, count > 0 ? count : 0, 0);
  for (int i = 0; i < count; i++) {
    lua_pushnstring(L, keys + static_cast<size_t>(i) * QM_KVPAIR_NAME_LEN, QM_KVPAIR_NAME_LEN);
    lua_rawseti(L, -2, i + 1);
  }
  free(keys);
  return 2;
}

// kvpairStopEvents, and the finaliser of its handles.
static int _qm_prov_kvpair_deregister_update_callback(lua_State *L) {
  luaL_checktype(L, 1, LUA_TUSERDATA);
  auto *h = static_cast<kv_listener *>(luaL_checkudata(L, 1, kv_mt));
  qm::unref(L, h->ref);
  kv_ns_entry *e = h->entry;
  if (!e) return 0;
  kv_unlink(h);
  if (!e->listeners.empty()) return 0;
  kv_remove_entry(L, e);
  _qm_check_destroy_kv_events();
  return 0;
}

static int _qm_prov_kvpair_register_update_callback(lua_State *L) {
  lua_settop(L, 2);
  luaL_checktype(L, 1, LUA_TSTRING);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  size_t len;
  const char *ns = lua_tolstring(L, 1, &len);
  // The SDK's field holds 63 bytes and a NUL: a longer namespace, or one with a NUL in it,
  // could not be deregistered or found again by the same text.
  luaL_argcheck(L, len < QM_KVPAIR_NAME_LEN, 1, "namespace must be shorter than 64 bytes");
  check_name(L, 1, "namespace");

  int ref = qm::ref_function(L, 2);
  lua_pushnil(L);
  auto *h = qm::new_handle<kv_listener>(L, kv_mt, _qm_prov_kvpair_deregister_update_callback);
  h->ref = ref;

  kv_ns_entry *e = nullptr;
  HASH_FIND(hh, g_pkvls.table, ns, len, e);
  if (!e) {
    e = static_cast<kv_ns_entry *>(calloc(1, sizeof(kv_ns_entry)));
    if (!e || !(e->core = qm::take_core())) abort();
    e->core->owner = e;
    memcpy(e->ns, ns, len);
    lua_pushvalue(L, 1);
    e->ns_ref = qm::ref_top(L);
    lua_pushliteral(L, "");
    e->key_ref = qm::ref_top(L);
    HASH_ADD_KEYPTR(hh, g_pkvls.table, e->ns, len, e);
  }
  h->entry = e;
  e->listeners.add(&h->link);

  if (!g_pkvls.events.is_open() && !g_pkvls.events.open(L, _qm_kv_events_async_cb))
    return luaL_error(L, "not enough memory");
  if (e->registered) return 2;
  int status = qm_prov_kvpair_register_update_callback(_qm_prov_kvpair_update_cb, kv_context(e), ns);
  if (status == QM_STATUS_OK) {
    e->registered = 1;
    return 2;
  }
  // Refused: the listener hears nothing and holds neither the entry nor the loop.
  qm::unref(L, h->ref);
  kv_unlink(h);
  if (e->listeners.empty()) kv_remove_entry(L, e);
  _qm_check_destroy_kv_events();
  lua_settop(L, -3);
  return push_qm_status(L, status);
}

// Teardown: every entry goes; handles are detached and keep their reference until
// collected. Updates still queued are not delivered.
static void _qm_prov_kvpair_update_cleanup(lua_State *L) {
  kv_ns_entry *e, *tmp;
  HASH_ITER(hh, g_pkvls.table, e, tmp) {
    while (qm::ListenerLink *l = e->listeners.head) kv_unlink(reinterpret_cast<kv_listener *>(l));
    kv_remove_entry(L, e);
  }
  _qm_check_destroy_kv_events();
}

// ---- entry and teardown ----

static const luaL_Reg R[] = {
    {"getSerialNumber", _qm_get_serial_number},
    {"getSlotList", _qm_get_slot_list},
    {"resetSystem", _qm_reset_system},
    {"resetPeripherals", _qm_reset_peripherals},
    {"provCheckUpdate", _qm_prov_check_update},
    {"provSetAutomatic", _qm_prov_set_automatic},
    {"kvpairGet", _qm_prov_kvpair_get},
    {"kvpairSet", _qm_prov_kvpair_set},
    {"kvpairDel", _qm_prov_kvpair_del},
    {"kvpairList", _qm_prov_kvpair_list},
    {"kvpairStartEvents", _qm_prov_kvpair_register_update_callback},
    {"kvpairStopEvents", _qm_prov_kvpair_deregister_update_callback},
    {"systemPowerDown", _qm_system_power_down},
    {"systemSetTimedWakeup", _qm_system_set_timed_wakeup},
    {nullptr, nullptr},
};

// Key-value events are the first to go at teardown; "time" has no place in the documented
// order and goes after "device", still before qm_deinit.
static void kvpair_free(lua_State *L) {
  _qm_prov_kvpair_update_cleanup(L);
  qm::unref(L, g_pkvls.caller_ref);
}
static void kvpair_init(lua_State *L) {
  if (luaL_loadbuffer(L, kv_call_chunk, sizeof kv_call_chunk - 1, "=sdkbind") != 0)
    lua_error(L);
  lua_call(L, 0, 1);
  g_pkvls.caller_ref = qm::ref_top(L);
}

// The areas, in the order in which their sub-tables are added; teardown runs their free
// functions by rank.
struct Area {
  void (*init)(lua_State *L);
  void (*free)(lua_State *L);
  int teardown_rank;
};
static const Area areas[] = {
    {kvpair_init, kvpair_free, 0},
    {qmlib_net_init, qmlib_net_free, 6},
    {qmlib_gps_init, qmlib_gps_free, 1},
    {qmlib_wlan_init, qmlib_wlan_free, 2},
    {qmlib_wwan_init, qmlib_wwan_free, 3},
    {qmlib_sms_init, qmlib_sms_free, 4},
    {qmlib_ui_init, qmlib_ui_free, 5},
    {qmlib_hal_init, qmlib_hal_free, 7},
    {qmlib_upgrade_init, qmlib_upgrade_free, 8},
    {qmlib_device_init, qmlib_device_free, 9},
    {qmlib_time_init, qmlib_time_free, 10},
};
constexpr int n_areas = sizeof areas / sizeof areas[0];

// One module state per process: the SDK and the bridges are process-wide.
static uv_mutex_t open_mutex;
static uv_once_t open_once = UV_ONCE_INIT;
static lua_State *open_state;
static void init_open_mutex() { uv_mutex_init(&open_mutex); }

// The host's context of the module's state, looked up once: luv finds it by name in the
// registry, which costs more than the rest of a worker request's completion.
static luv_ctx_t *open_ctx;
luv_ctx_t *qm::context(lua_State *L) { return open_ctx ? open_ctx : luv_context(L); }

// The anchor's one byte records that teardown ran: a finaliser can also be called by hand,
// with any value, and the SDK must be de-initialised once.
static int qmlib_free(lua_State *L) {
  if (!qm::is_handle(L, 1, "qmlib.proc")) return 0;
  auto *done = static_cast<unsigned char *>(lua_touserdata(L, 1));
  if (*done) return 0;
  *done = 1;
  live_opening = 0;
  for (int rank = 0; rank < n_areas; rank++)
    for (const Area &a : areas)
      if (a.teardown_rank == rank) a.free(L);
  qm::stop_workers();
  qm_deinit();
  qm::end_bridges();
  open_ctx = nullptr;
  uv_mutex_lock(&open_mutex);
  open_state = nullptr;
  uv_mutex_unlock(&open_mutex);
  return 0;
}

extern "C" __attribute__((visibility("default"))) int luaopen_sdkbind(lua_State *L) {
  gw::pin_module(reinterpret_cast<const void *>(&luaopen_sdkbind));
  uv_once(&open_once, init_open_mutex);
  uv_mutex_lock(&open_mutex);
  lua_State *owner = open_state;
  bool opened = !owner && qm_init("luvitririv") == QM_STATUS_OK;
  if (opened) open_state = luv_state(L);
  uv_mutex_unlock(&open_mutex);
  if (owner)
    return luaL_error(L, owner == luv_state(L) ? "sdkbind is already open in this Lua state"
                                               : "sdkbind is already open in another Lua state");
  if (!opened) return luaL_error(L, "qm_init failed");
  open_ctx = luv_context(L);
  // Wraps at 2^32 openings to 1, never to 0 (closed).
  live_opening = ++openings ? openings : ++openings;
  memset(static_cast<void *>(&g_pkvls), 0, sizeof g_pkvls);
  qm::start_workers();

  lua_createtable(L, 0, 14);
  qmlib_register(L, R);
  for (const Area &a : areas) a.init(L);

  lua_pushstring(L, "gcdummy");
  *static_cast<unsigned char *>(lua_newuserdata(L, 1)) = 0;
  if (luaL_newmetatable(L, "qmlib.proc")) {
    lua_pushstring(L, "qmlib.proc");
    lua_setfield(L, -2, "__name");
    lua_pushcfunction(L, gw::handle_tostring);
    lua_setfield(L, -2, "__tostring");
  }
  lua_pushcfunction(L, qmlib_free);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_rawset(L, -3);
  return 1;
}
