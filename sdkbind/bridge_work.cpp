// Worker requests' generations, their wait at teardown and the ordered requests' lanes
// (bridge_work.hpp).
#include <sched.h>

#include <atomic>

#include "qmlib_native.hpp"

namespace sdkb {

namespace {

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
uv_once_t work_once = UV_ONCE_INIT;
void init_work() {
  uv_mutex_init(&g_work.mutex);
  uv_cond_init(&g_work.idle);
}

int g_closing;  // loop thread

}  // namespace

bool closing() { return g_closing != 0; }

void start_workers() {
  uv_once(&work_once, init_work);
  g_work.epoch.fetch_add(1);
  g_work.closing.store(0);
  g_closing = 0;
}

void stop_workers() {
  uv_once(&work_once, init_work);
  g_closing = 1;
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
constexpr unsigned bucket_bits = 8;
WorkHead *g_lanes[1u << bucket_bits];

// The lanes' lock is taken twice per ordered request, only by loop threads, for a bucket's
// scan, and is contended only while two states' loops queue at once: a spin on one flag
// costs a tenth of a mutex. A holder put off its CPU is waited for without burning it.
std::atomic<bool> g_lanes_busy;
struct LaneLock {
  LaneLock() {
    for (unsigned spins = 0; g_lanes_busy.exchange(true, std::memory_order_acquire);)
      while (g_lanes_busy.load(std::memory_order_relaxed))
        if (++spins % 64 == 0) sched_yield();
  }
  ~LaneLock() { g_lanes_busy.store(false, std::memory_order_release); }
  LaneLock(const LaneLock &) = delete;
  LaneLock &operator=(const LaneLock &) = delete;
};

// A word at a time: the key fills whole words, zeroed past its end (new_named_request).
// The product's top bits depend on every bit of the key: they choose the bucket.
uint32_t key_hash(const char *key, unsigned words) {
  uint64_t h = words;
  for (unsigned i = 0; i < words; i++) {
    uint64_t w;
    memcpy(&w, key + 8 * i, 8);
    h = (h ^ w) * 0x9e3779b97f4a7c15u;
  }
  return static_cast<uint32_t>(h >> 32);
}

WorkHead *&bucket_of(uint32_t hash) { return g_lanes[hash >> (32 - bucket_bits)]; }

bool lane_enter(WorkHead &h, const char *key, unsigned words) {
  h.key = key;
  h.hash = key_hash(key, words);
  h.wait_next = nullptr;
  h.wait_last = &h;
  LaneLock g;
  WorkHead *&bucket = bucket_of(h.hash);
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
    LaneLock g;
    WorkHead **p = &bucket_of(h.hash);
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
}  // namespace sdkb
