// The crossing between SDK threads, libuv's pool and the loop thread, shared by every area:
// callback references, the one helper that calls Lua from a libuv callback, worker
// requests, listener handles and the event bridges. Included by qmlib_native.hpp.
//
// Worker request: an area declares its record with qm::WorkHead first, a work function run
// on a pool thread (returns the SDK status; touches no Lua state), a push function for the
// values that follow a status of 0, and optionally release() for what the record owns:
//
//   struct ssid_req {
//     qm::WorkHead head;                 // uv_work_t, callback reference, status, Lua state
//     char *name;                        // strdup'd argument
//     char *ssid;                        // SDK result
//     uint8_t flag;
//     static int work(ssid_req *r) { return qm_wlan_ap_get_ssid(r->name, &r->ssid, &r->flag); }
//     static int push(lua_State *L, ssid_req *r) {   // after the leading nil, status 0 only
//       r->ssid ? lua_pushstring(L, r->ssid) : lua_pushnil(L);
//       lua_pushinteger(L, r->flag);
//       return 2;
//     }
//     static void release(ssid_req *r) { free(r->name); free(r->ssid); }  // always called
//   };
//
//   static int _qm_wlan_ap_get_ssid(lua_State *L) {
//     const char *name = luaL_checkstring(L, 1);       // check everything first: may raise
//     if (lua_type(L, 2) == LUA_TFUNCTION) {
//       auto *r = qm::new_named_request<ssid_req>(L, 2, name);  // calloc, reference, strdup
//       return qm::queue_request(L, r, qm::optional_fn);  // no results; "error cb %s"
//     }
//     ... synchronous call, status result ...
//   }
//
// The required-function form checks the function with luaL_checktype first and passes
// qm::required_fn. After the work, on the loop thread: the function is fetched, the status
// result and (on 0) push()'s values are pushed, the reference is released, release() runs,
// the record is freed, and only then is the function called through qm::call_lua.
#pragma once

#include <lua.hpp>
extern "C" {
#include <luv/luv.h>
}
#include <uv.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

int push_qm_status(lua_State *L, int status);
void free_uv_handle(uv_handle_t *handle);

namespace qm {

// ---- callback references, in the table of globals ----

// A reference to the value at idx (which must be a function).
inline int ref_function(lua_State *L, int idx) {
  lua_pushvalue(L, idx);
  return luaL_ref(L, LUA_GLOBALSINDEX);
}
inline void push_ref(lua_State *L, int ref) { lua_rawgeti(L, LUA_GLOBALSINDEX, ref); }
inline void unref(lua_State *L, int &ref) {
  luaL_unref(L, LUA_GLOBALSINDEX, ref);
  ref = LUA_NOREF;
}

// Calls the function below the top nargs values through the host's callback policy
// (luv_context(L)->cb_pcall), so that no Lua error unwinds through libuv. With a report
// format ("error cb %s") the error message is put into it before it reaches the policy.
// Whatever the delivery owns must be released before this is called.
void call_lua(luv_ctx_t *ctx, lua_State *L, int nargs, const char *report = nullptr);
inline void call_lua(lua_State *L, int nargs, const char *report = nullptr) {
  call_lua(luv_context(L), L, nargs, report);
}

inline constexpr const char *optional_fn = "error cb %s";
inline constexpr const char *required_fn = nullptr;

// ---- locks ----

class Lock {
 public:
  explicit Lock(uv_mutex_t &m) : m_(m) { uv_mutex_lock(&m_); }
  ~Lock() { uv_mutex_unlock(&m_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  uv_mutex_t &m_;
};

// ---- wake-up handles ----

// Allocated apart from its owner so that it outlives a collected handle until libuv has
// closed it; freed by free_uv_handle. async.data points at the owner and is cleared when
// the owner lets go, so a delivery can tell that its owner went away under it.
struct Wakeup {
  uv_async_t async;  // first: free_uv_handle frees the block by the handle's address
  lua_State *L;      // the main state, captured at creation (luv keeps none in the loop)
  luv_ctx_t *ctx;    // the host's callback policy
};
inline void call_lua(Wakeup *w, int nargs) { call_lua(w->ctx, w->L, nargs); }

// NULL when out of memory.
Wakeup *open_wakeup(lua_State *L, void *owner, uv_async_cb cb);
// Clears the owner and closes; the block is freed once libuv is done with it.
void close_wakeup(Wakeup *w);
inline Wakeup *wakeup_of(uv_async_t *a) { return reinterpret_cast<Wakeup *>(a); }

// ---- worker requests ----

struct WorkHead {
  uv_work_t work;  // first: the after-work callback gets the record by this address
  int ref;
  int status;
  lua_State *L;
};

template <class R> constexpr void check_request() {
  static_assert(std::is_standard_layout_v<R> && offsetof(R, head) == 0,
                "a worker request record starts with its WorkHead");
}

// Allocates the zeroed record and references the function at fn_idx. Raises only when out
// of memory, before anything is held.
template <class R> R *new_request(lua_State *L, int fn_idx) {
  check_request<R>();
  auto *r = static_cast<R *>(calloc(1, sizeof(R)));
  if (!r) luaL_error(L, "not enough memory");
  r->head.ref = ref_function(L, fn_idx);
  r->head.L = luv_state(L);
  return r;
}

template <class R> void release_request(lua_State *L, R *r) {
  unref(L, r->head.ref);
  if constexpr (requires { R::release(r); }) R::release(r);
  free(r);
}

// Copies text into a field of r that release() frees; when out of memory, releases r and
// raises, holding nothing.
template <class R> void copy_text(lua_State *L, R *r, char *&field, const char *text) {
  field = strdup(text);
  if (!field) {
    release_request(L, r);
    luaL_error(L, "not enough memory");
  }
}

// new_request for a call on the interface called name, copied into r->name.
template <class R> R *new_named_request(lua_State *L, int fn_idx, const char *name) {
  R *r = new_request<R>(L, fn_idx);
  copy_text(L, r, r->name, name);
  return r;
}

template <class R> void run_request(uv_work_t *w) {
  R *r = reinterpret_cast<R *>(w);
  r->head.status = R::work(r);
}

template <class R, bool Optional> void finish_request(uv_work_t *w, int) {
  R *r = Optional ? static_cast<R *>(w->data) : reinterpret_cast<R *>(w);
  lua_State *L = r->head.L;
  push_ref(L, r->head.ref);
  int n = push_qm_status(L, r->head.status);
  if constexpr (requires(lua_State *S) { R::push(S, r); }) {
    if (r->head.status == 0) n += R::push(L, r);
  }
  release_request(L, r);
  call_lua(L, n, Optional ? optional_fn : required_fn);
}

// Queues the request on the host's loop and returns 0 (no results). report is optional_fn
// or required_fn.
template <class R> int queue_request(lua_State *L, R *r, const char *report) {
  r->head.work.data = r;
  int rc = report ? uv_queue_work(luv_loop(L), &r->head.work, run_request<R>,
                                  finish_request<R, true>)
                  : uv_queue_work(luv_loop(L), &r->head.work, run_request<R>,
                                  finish_request<R, false>);
  if (rc != 0) {
    release_request(L, r);
    return luaL_error(L, "cannot queue work: %s", uv_strerror(rc));
  }
  return 0;
}

// ---- listener handles ----

// True when the value at idx is a userdata with the metatable named mt. A finaliser can be
// called by hand with any value, so it checks this rather than trusting its argument.
bool is_handle(lua_State *L, int idx, const char *mt);

// Creates the zeroed userdata of T with the metatable mt (made on first use with "__name"
// and "__gc" = gc; an existing one is reused unchanged) and leaves it on top of the stack.
template <class T> T *new_handle(lua_State *L, const char *mt, lua_CFunction gc) {
  static_assert(std::is_trivially_copyable_v<T>);
  auto *h = static_cast<T *>(lua_newuserdata(L, sizeof(T)));
  memset(static_cast<void *>(h), 0, sizeof(T));
  if (luaL_newmetatable(L, mt)) {
    lua_pushstring(L, mt);
    lua_setfield(L, -2, "__name");
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  return h;
}

// The head of every bridge that lives in a listener handle.
struct Bridge {
  uv_mutex_t mutex;  // guards the slot or queue, and the wake-up pointer
  Wakeup *wakeup;    // NULL before the bridge opens and once the finaliser has closed it
  int ref;           // callback reference
  int registered;    // 1 while the SDK registration is live
};

// Register function, steps 2-3, for a handle H whose first member is a Bridge `bridge`:
// references the function at fn_idx, pushes nil and the new handle, opens the bridge with
// the delivery cb. The area then registers with the SDK and returns listener_result().
template <class H>
H *new_listener(lua_State *L, int fn_idx, const char *mt, lua_CFunction gc, uv_async_cb cb) {
  static_assert(std::is_standard_layout_v<H> && offsetof(H, bridge) == 0);
  int ref = ref_function(L, fn_idx);
  lua_pushnil(L);
  H *h = new_handle<H>(L, mt, gc);
  h->bridge.ref = ref;
  uv_mutex_init(&h->bridge.mutex);
  h->bridge.wakeup = open_wakeup(L, h, cb);
  if (!h->bridge.wakeup) {
    uv_mutex_destroy(&h->bridge.mutex);
    luaL_error(L, "not enough memory");
  }
  return h;
}

// A bridge that can expect no more events stops holding the host's loop open; its wake-up
// stays open, for a delivery that the SDK signalled before, until the finaliser closes it.
inline void release_loop(Bridge &b) {
  if (b.wakeup) uv_unref(reinterpret_cast<uv_handle_t *>(&b.wakeup->async));
}

// Register function, step 5: nil and the handle, or the status result without the handle.
inline int listener_result(lua_State *L, Bridge &b, int status) {
  if (status == 0) {
    b.registered = 1;
    return 2;
  }
  release_loop(b);
  lua_settop(L, -3);
  return push_qm_status(L, status);
}

// Stop: withdraws a live registration once; the handle stays usable for its finaliser.
template <class H, void (*Deregister)(H *)> int stop_listener(lua_State *L, const char *mt) {
  H *h = static_cast<H *>(luaL_checkudata(L, 1, mt));
  if (h->bridge.registered) {
    Deregister(h);
    h->bridge.registered = 0;
    release_loop(h->bridge);
  }
  return 0;
}

// Finaliser: deregisters, lets go of the wake-up under the lock (so an SDK thread inside its
// critical section finishes first, and no later one finds a handle being closed), drops
// what the bridge still holds (Drop, under the lock), destroys the mutex, releases the
// reference. Safe to run more than once.
template <class H, void (*Deregister)(H *), void (*Drop)(H *) = nullptr>
int finalise_listener(lua_State *L, const char *mt) {
  if (!is_handle(L, 1, mt)) return 0;
  H *h = static_cast<H *>(lua_touserdata(L, 1));
  Bridge &b = h->bridge;
  if (b.registered) {
    Deregister(h);
    b.registered = 0;
  }
  if (Wakeup *w = b.wakeup) {
    {
      Lock g(b.mutex);
      b.wakeup = nullptr;
      if constexpr (Drop != nullptr) Drop(h);
    }
    uv_mutex_destroy(&b.mutex);
    close_wakeup(w);
  }
  unref(L, b.ref);
  return 0;
}

// ---- event bridge: latest-value slot ----
//
// The handle is SlotListener<Slot>; Slot is a plain record of fixed-width fields. The SDK
// callback calls slot_store(h, fill) and the delivery is slot_deliver<Slot, Push>, with
// Push(L, const Slot&) pushing the values and returning their count.

template <class Slot> struct SlotListener {
  Bridge bridge;
  Slot slot;
};

// SDK thread: fill(slot) under the lock, and the wake-up sent before the lock is let go.
template <class Slot, class Fill> void slot_store(SlotListener<Slot> *h, Fill fill) {
  Lock g(h->bridge.mutex);
  fill(h->slot);
  if (h->bridge.wakeup) uv_async_send(&h->bridge.wakeup->async);
}

// Loop thread: one call per wake-up with the latest values. The slot is copied out under
// the lock and pushed after it, so that nothing can raise while the lock is held.
template <class Slot, int (*Push)(lua_State *, const Slot &)> void slot_deliver(uv_async_t *a) {
  auto *h = static_cast<SlotListener<Slot> *>(a->data);
  if (!h || h->bridge.ref == LUA_NOREF) return;
  lua_State *L = wakeup_of(a)->L;
  Slot copy;
  {
    Lock g(h->bridge.mutex);
    copy = h->slot;
  }
  push_ref(L, h->bridge.ref);
  int n = Push(L, copy);
  call_lua(wakeup_of(a), n);
}

// ---- queues ----
//
// A FIFO of small trivially copyable values T, with a pool of spent nodes so that the SDK
// side rarely allocates and the loop side only returns nodes. Guarded by its bridge's mutex
// except where said.

template <class T> struct Queue {
  static_assert(std::is_trivially_copyable_v<T>);
  struct Node {
    Node *next;
    T value;
  };
  static constexpr int pool_max = 4096;

  Node *head, *last;  // pending
  Node *pool;         // spent nodes
  int pooled;

  // Under the lock. nullptr when the pool is empty: then the caller allocates outside it.
  Node *take_spare() {
    Node *n = pool;
    if (n) {
      pool = n->next;
      pooled--;
    }
    return n;
  }
  void append(Node *n) {
    n->next = nullptr;
    if (last)
      last->next = n;
    else
      head = n;
    last = n;
  }
  Node *pop() {
    Node *n = head;
    if (n) {
      head = n->next;
      if (!head) last = nullptr;
      n->next = nullptr;  // a popped node is on no list; give_back() walks its links
    }
    return n;
  }
  // Under the lock: takes back count spent nodes linked from first; the excess is freed.
  void give_back(Node *first, int count) {
    while (first && pooled >= pool_max) {
      Node *next = first->next;
      free(first);
      first = next;
      count--;
    }
    if (!first) return;
    Node *end = first;
    while (end->next) end = end->next;
    end->next = pool;
    pool = first;
    pooled += count;
  }
  // Frees every pending node (drop(value) first) and the pool.
  template <class Drop> void clear(Drop drop) {
    while (Node *n = pop()) {
      drop(n->value);
      free(n);
    }
    while (Node *n = pool) {
      pool = n->next;
      free(n);
    }
    pooled = 0;
  }
};

// SDK thread: appends v and sends the wake-up, both under the lock; false when the bridge
// is closed (or out of memory), and the caller then disposes of what v owns.
template <class T> bool queue_push(uv_mutex_t &m, Wakeup *const &wakeup, Queue<T> &q, const T &v) {
  using Node = typename Queue<T>::Node;
  uv_mutex_lock(&m);
  Node *n = q.take_spare();
  if (!n) {
    uv_mutex_unlock(&m);
    n = static_cast<Node *>(malloc(sizeof(Node)));
    if (!n) return false;
    uv_mutex_lock(&m);
  }
  if (!wakeup) {
    uv_mutex_unlock(&m);
    free(n);
    return false;
  }
  n->value = v;
  q.append(n);
  uv_async_send(&wakeup->async);
  uv_mutex_unlock(&m);
  return true;
}

// ---- event bridge: module-wide queue, drained whole ----
//
// One static instance per area (zero-filled is closed). The area opens it with its first
// listener and closes it with its last; SDK callbacks push(); the async callback calls
// drain(a, deliver) with deliver(Wakeup *w, const T &) doing the area's fan-out (the Lua
// state is w->L; each call goes through call_lua(w, nargs)). Each element is taken off
// and its node spent before deliver runs, so whatever deliver's Lua calls do (stop, start,
// collect listeners, close or reopen the bridge, raise) the batch stays on valid memory.
// The mutex is made once and kept for the life of the process: an SDK callback that is
// still running when the bridge closes then finds no wake-up and drops its event, instead
// of locking a destroyed mutex.
template <class T> struct SharedQueue {
  using Node = typename Queue<T>::Node;

  uv_mutex_t mutex;
  int mutex_made;
  Wakeup *wakeup;  // guarded by mutex; NULL while closed
  Queue<T> q;      // pending, guarded by mutex
  Node *batch, *batch_last;  // detached, loop thread only

  bool is_open() const { return wakeup != nullptr; }

  bool open(lua_State *L, uv_async_cb cb) {
    if (!mutex_made) {
      uv_mutex_init(&mutex);
      mutex_made = 1;
    }
    Wakeup *w = open_wakeup(L, this, cb);
    if (!w) return false;
    Lock g(mutex);
    wakeup = w;
    return true;
  }

  // Closes the wake-up; pending and detached elements are dropped (drop(T&) each).
  template <class Drop> void close(Drop drop) {
    Wakeup *w;
    Queue<T> pending;
    {
      Lock g(mutex);
      w = wakeup;
      wakeup = nullptr;
      pending = q;
      q = Queue<T>{};
    }
    pending.clear(drop);
    purge([](const T &) { return true; }, drop);
    if (w) close_wakeup(w);
  }

  bool push(const T &v) { return queue_push(mutex, wakeup, q, v); }

  // Loop thread: drops the elements that pred accepts, pending or detached.
  template <class Pred, class Drop> void purge(Pred pred, Drop drop) {
    auto sweep = [&](Node *&head, Node *&last, int *spent_count, Node **spent) {
      Node *prev = nullptr;
      for (Node *n = head; n;) {
        Node *next = n->next;
        if (pred(n->value)) {
          drop(n->value);
          (prev ? prev->next : head) = next;
          if (last == n) last = prev;
          n->next = *spent;
          *spent = n;
          ++*spent_count;
        } else {
          prev = n;
        }
        n = next;
      }
    };
    Node *spent = nullptr;
    int count = 0;
    sweep(batch, batch_last, &count, &spent);
    if (!mutex_made) return;
    Lock g(mutex);
    sweep(q.head, q.last, &count, &spent);
    q.give_back(spent, count);
  }

  template <class Deliver> void drain(uv_async_t *a, Deliver deliver) {
    drain(a, deliver, [](lua_State *) { return 0; });
  }

  // begin(L) may push values that every delivery of this batch shares (it returns how many;
  // they stay below the deliveries' own values and are popped at the end).
  template <class Deliver, class Begin> void drain(uv_async_t *a, Deliver deliver, Begin begin) {
    Wakeup *w = wakeup_of(a);
    if (a->data != this) return;
    int shared = begin(w->L);
    {
      Lock g(mutex);
      if (q.head) {
        (batch_last ? batch_last->next : batch) = q.head;
        batch_last = q.last;
        q.head = q.last = nullptr;
      }
    }
    Node *spent = nullptr;
    int count = 0;
    while (Node *n = batch) {
      batch = n->next;
      if (!batch) batch_last = nullptr;
      T v = n->value;
      n->next = spent;
      spent = n;
      count++;
      deliver(w, v);
      if (a->data != this) break;  // closed by a listener: the rest was dropped
    }
    lua_pop(w->L, shared);
    Lock g(mutex);
    if (wakeup) {
      q.give_back(spent, count);
    } else {
      while (spent) {
        Node *next = spent->next;
        free(spent);
        spent = next;
      }
    }
  }
};

// ---- event bridge: queue in a handle, drained one by one ----
//
// The handle is QueueListener<T>; the SDK callback calls queue_listener_push(h, v) and the
// delivery is queue_deliver<T, Push, Drop>, with Push(L, T&) pushing the values of one
// element (and releasing what it owns) and Drop(T&) releasing an element never delivered;
// the finaliser's Drop is queue_listener_drop<T, Drop>.

template <class T> struct QueueListener {
  Bridge bridge;
  Queue<T> queue;
};

template <class T> bool queue_listener_push(QueueListener<T> *h, const T &v) {
  return queue_push(h->bridge.mutex, h->bridge.wakeup, h->queue, v);
}

template <class T, void (*Drop)(T &)> void queue_listener_drop(QueueListener<T> *h) {
  h->queue.clear(Drop);
}

template <class T, int (*Push)(lua_State *, T &), void (*Drop)(T &)>
void queue_deliver(uv_async_t *a) {
  using Node = typename Queue<T>::Node;
  lua_State *L = wakeup_of(a)->L;
  // Each turn starts from the wake-up: a call may have finalised the handle.
  while (auto *h = static_cast<QueueListener<T> *>(a->data)) {
    T v;
    {
      Lock g(h->bridge.mutex);
      Node *n = h->queue.pop();
      if (!n) return;
      v = n->value;
      h->queue.give_back(n, 1);
    }
    if (h->bridge.ref == LUA_NOREF) {
      Drop(v);
      continue;
    }
    push_ref(L, h->bridge.ref);
    int count = Push(L, v);
    call_lua(wakeup_of(a), count);
  }
}

}  // namespace qm
