// The queue-shaped containers of the bridges: a FIFO with a pool of spent nodes, a
// module-wide queue drained whole (fanned out by the area), and a queue in a listener
// handle drained one by one. The key-value log (bridge_kv_log.hpp) varies the module-wide
// queue for records of any size.
#pragma once

#include "bridge_core.hpp"

namespace sdkb {

// ---- queues ----
//
// A FIFO of small trivially copyable values T, with a pool of spent nodes so that the SDK
// side rarely allocates and the loop side only returns nodes. Guarded by its Core's mutex
// except where said.

template <class T>
struct Queue {
  static_assert(std::is_trivially_copyable_v<T>);
  struct Node {
    Node *next;
    T value;
  };
  // Spent nodes kept for reuse, up to about 4 MB: a producer that finds the pool empty
  // allocates, and the loop thread then frees on another thread's heap.
  static constexpr int pool_max = static_cast<int>((size_t{4} << 20) / sizeof(Node)) > 4096
                                      ? static_cast<int>((size_t{4} << 20) / sizeof(Node))
                                      : 4096;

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
  // Under the lock: takes back a chain of count spent nodes from first to last in constant
  // time, or nothing when the pool is full (then the caller frees the chain after unlocking).
  bool splice_spent(Node *first, Node *last, int count) {
    if (!first || pooled >= pool_max) return false;
    last->next = pool;
    pool = first;
    pooled += count;
    return true;
  }
  // Frees every pending node (drop(value) first) and the pool.
  template <class Drop>
  void clear(Drop drop) {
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

// SDK thread: appends v to the queue of Core c; false when c is closed or no longer serves
// the token (nonzero for a pool Core), or out of memory; the caller then disposes of what v
// owns.
template <class T>
bool queue_push(Core *c, Queue<T> &q, const T &v, uintptr_t token = 0) {
  using Node = typename Queue<T>::Node;
  // The queue is looked at only while it is still the token's.
  auto gone = [&] { return c->closed || (token && c->token != token); };
  uv_mutex_lock(&c->mutex);
  if (gone()) {
    uv_mutex_unlock(&c->mutex);
    return false;
  }
  Node *n = q.take_spare();
  if (!n) {
    uv_mutex_unlock(&c->mutex);
    n = static_cast<Node *>(malloc(sizeof(Node)));
    if (!n) return false;
    uv_mutex_lock(&c->mutex);
    if (gone()) {
      uv_mutex_unlock(&c->mutex);
      free(n);
      return false;
    }
  }
  n->value = v;
  q.append(n);
  bool wake = mark_pending(c);
  uv_mutex_unlock(&c->mutex);
  if (wake) make_ready(c);
  return true;
}

// ---- event bridge: module-wide queue, drained whole ----
//
// One static instance per area (zero-filled is closed). The area opens it with its first
// listener and closes it with its last, and at teardown; SDK callbacks push(); the delivery
// cb given to open() calls drain(a, deliver) with deliver(Wakeup *w, const T &) doing the
// area's fan-out (the Lua state is w->L; each call goes through call_lua(w, nargs)). Each
// element is taken off and its node spent before deliver runs, so whatever deliver's Lua
// calls do (stop, start, collect listeners, close or reopen the bridge, raise) the batch
// stays on valid memory. Its Core is made once and kept for the life of the process: an SDK
// callback still running when the bridge closes finds it closed and drops its event.
template <class T>
struct StaticQueue {
  using Node = typename Queue<T>::Node;

  Core core;
  int made, open_;
  Queue<T> q;                // pending, guarded by core.mutex
  Node *batch, *batch_last;  // detached, loop thread only

  bool is_open() const { return open_ != 0; }

  bool open(lua_State *L, uv_async_cb cb) {
    core.shared_cb = cb;
    core.deliver = nullptr;
    return open_static_core(L, core, made, open_);
  }

  // Closes the bridge; pending and detached elements are dropped (drop(T&) each).
  template <class Drop>
  void close(Drop drop) {
    if (!open_) return;
    open_ = 0;
    Queue<T> pending;
    {
      Lock g(core.mutex);
      core.closed = 1;
      pending = q;
      q = Queue<T>{};
    }
    pending.clear(drop);
    purge([](const T &) { return true; }, drop);
    release_hold();
  }

  bool push(const T &v) {
    if (!made) return false;
    return queue_push(&core, q, v);
  }

  // Loop thread: drops the elements that pred accepts, pending or detached.
  template <class Pred, class Drop>
  void purge(Pred pred, Drop drop) {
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
    if (!made) return;
    Lock g(core.mutex);
    sweep(q.head, q.last, &count, &spent);
    q.give_back(spent, count);
  }

  template <class Deliver>
  void drain(uv_async_t *a, Deliver deliver) {
    drain(a, deliver, [](lua_State *) { return 0; });
  }

  // begin(L) may push values that every delivery of this batch shares (it returns how many;
  // they stay below the deliveries' own values and are popped at the end).
  template <class Deliver, class Begin>
  void drain(uv_async_t *a, Deliver deliver, Begin begin) {
    Wakeup *w = wakeup_of(a);
    if (!open_) return;
    int shared = begin(w->L);
    {
      Lock g(core.mutex);
      if (q.head) {
        (batch_last ? batch_last->next : batch) = q.head;
        batch_last = q.last;
        q.head = q.last = nullptr;
      }
      core.pending = 0;
    }
    // Spent nodes go back to the pool in chains of at most pool_max, each spliced in
    // constant time under the lock; what the pool cannot take is freed outside it.
    Node *spent = nullptr, *spent_last = nullptr;
    int count = 0;
    auto hand_back = [&] {
      bool kept;
      {
        Lock g(core.mutex);
        kept = q.splice_spent(spent, spent_last, count);
      }
      if (!kept) free_chain(spent);
      spent = spent_last = nullptr;
      count = 0;
    };
    while (Node *n = batch) {
      batch = n->next;
      if (!batch) batch_last = nullptr;
      T v = n->value;
      n->next = spent;
      if (!spent) spent_last = n;
      spent = n;
      if (++count == Queue<T>::pool_max) hand_back();
      deliver(w, v);
      if (!open_) break;  // closed by a listener: the rest was dropped
    }
    lua_pop(w->L, shared);
    hand_back();
  }
};

// ---- event bridge: queue in a handle, drained one by one ----
//
// The handle is QueueListener<T>; the SDK callback calls queue_listener_push<T>(context, v)
// and the delivery is queue_deliver<T, Push, Drop>, with Push(L, T&) pushing the values of
// one element (and releasing what it owns) and Drop(T&) releasing an element never
// delivered; the finaliser's Drop is queue_listener_drop<T, Drop>.

template <class T>
struct QueueListener {
  using Container = Queue<T>;
  Bridge bridge;
};

template <class T>
bool queue_listener_push(void *context, const T &v) {
  Core *c = core_at(context);
  if (!c) return false;
  return queue_push(c, data_of<Queue<T>>(c), v, reinterpret_cast<uintptr_t>(context));
}
template <class T>
bool queue_listener_push(QueueListener<T> *, const T &) = delete;

template <class T, void (*Drop)(T &)>
void queue_listener_drop(QueueListener<T> *h) {
  container(h).clear(Drop);
}

template <class T, int (*Push)(lua_State *, T &), void (*Drop)(T &)>
void queue_deliver(Wakeup *w, Core *c) {
  using Node = typename Queue<T>::Node;
  auto &q = data_of<Queue<T>>(c);
  // Each turn checks the Core: a call may have finalised the handle.
  while (!c->closed) {
    T v;
    {
      Lock g(c->mutex);
      Node *n = q.pop();
      if (!n) {
        c->pending = 0;
        return;
      }
      v = n->value;
      q.give_back(n, 1);
    }
    if (c->ref == LUA_NOREF) {
      Drop(v);
      continue;
    }
    push_ref(w->L, c->ref);
    int count = Push(w->L, v);
    call_lua(w, count);
  }
}

}  // namespace sdkb
