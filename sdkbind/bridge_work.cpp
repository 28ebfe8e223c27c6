// Worker requests' generations, their wait at teardown and the ordered requests' lanes
// (bridge_work.hpp).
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
uv_mutex_t lanes_mutex;  // the ordered requests' lanes, below
uv_once_t work_once = UV_ONCE_INIT;
void init_work() {
  uv_mutex_init(&g_work.mutex);
  uv_cond_init(&g_work.idle);
  uv_mutex_init(&lanes_mutex);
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
}  // namespace sdkb
