// The queue-shaped containers of the bridges: a FIFO with a pool of spent nodes, a
// module-wide queue drained whole (fanned out by the area), and a queue in a listener
// handle that links the SDK callback's own elements, detached whole at each wake-up. The key-value log (bridge_kv_log.hpp) varies the module-wide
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

// SDK thread: appends v to the queue of Core c; false when c is closed, or out of memory;
// the caller then disposes of what v owns.
template <class T>
bool queue_push(Core *c, Queue<T> &q, const T &v) {
  using Node = typename Queue<T>::Node;
  uv_mutex_lock(&c->mutex);
  if (c->closed) {
    uv_mutex_unlock(&c->mutex);
    return false;
  }
  Node *n = q.take_spare();
  if (!n) {
    uv_mutex_unlock(&c->mutex);
    n = static_cast<Node *>(malloc(sizeof(Node)));
    if (!n) return false;
    uv_mutex_lock(&c->mutex);
    if (c->closed) {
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

// ---- event bridge: queue in a handle, drained batch by batch ----
//
// The handle is QueueListener<E>, whose queue links the heap elements E (each with a member
// `E *next`) that the SDK callback allocates anyway: a push takes one lock and no node of its
// own. The SDK callback calls queue_listener_push<E>(context, e) and the delivery is
// queue_deliver<E, Push, Drop>, with Push(L, E *) pushing the values of one element and
// freeing it, and Drop(E *) freeing an element never delivered; the finaliser's Drop is
// queue_listener_drop<E, Drop>.

template <class E>
struct LinkedQueue {
  E *batch;  // detached by the delivery in progress; loop thread only
  // Apart from the cache line that SDK threads write at every push, which the delivery
  // would otherwise miss once per element.
  char apart[64 - sizeof(E *)];
  E *head, *last;  // pending, guarded by the Core's mutex

  // Under the lock: nothing pending or detached.
  bool idle() const { return !head && !batch; }
  // Under the lock (the finaliser's): frees every pending and detached element.
  template <class Drop>
  void clear(Drop drop) {
    auto drop_all = [&](E *e) {
      while (e) {
        E *next = e->next;
        drop(e);
        e = next;
      }
    };
    drop_all(batch);
    drop_all(head);
    head = last = batch = nullptr;
  }
};

template <class E>
struct QueueListener {
  using Container = LinkedQueue<E>;
  Bridge bridge;
};

template <class E>
bool queue_listener_push(void *context, E *e) {
  Core *c = core_at(context);
  if (!c) return false;
  auto &q = data_of<LinkedQueue<E>>(c);
  e->next = nullptr;
  uv_mutex_lock(&c->mutex);
  // The queue is looked at only while it is still the context's.
  if (c->closed || c->token != reinterpret_cast<uintptr_t>(context)) {
    uv_mutex_unlock(&c->mutex);
    return false;
  }
  (q.last ? q.last->next : q.head) = e;
  q.last = e;
  bool wake = mark_pending(c);
  uv_mutex_unlock(&c->mutex);
  if (wake) make_ready(c);
  return true;
}
template <class E>
bool queue_listener_push(QueueListener<E> *, E *) = delete;

template <class E, void (*Drop)(E *)>
void queue_listener_drop(QueueListener<E> *h) {
  container(h).clear(Drop);
}

// Loop thread: one Lua call per element, in order. The whole queue is detached under one
// lock, delivered, and the queue looked at again; the Core stays pending (no new wake-up)
// until it is found empty. Between calls the listener's reference tells whether a call
// closed the handle (its finaliser dropped the rest with the queue): it lives on a line
// that SDK threads never write, unlike the closed flag beside the mutex.
template <class E, int (*Push)(lua_State *, E *), void (*Drop)(E *)>
void queue_deliver(Wakeup *w, Core *c) {
  auto &q = data_of<LinkedQueue<E>>(c);
  while (c->ref != LUA_NOREF) {
    E *e = q.batch;
    if (!e) {
      Lock g(c->mutex);
      e = c->closed ? nullptr : q.head;
      if (!e) {
        c->pending = 0;
        return;
      }
      q.head = q.last = nullptr;
    }
    q.batch = e->next;
    push_ref(w->L, c->ref);
    int count = Push(w->L, e);
    call_lua(w, count);
  }
  // Closed by a call: no SDK thread marks it again, and the pool may take it back.
  Lock g(c->mutex);
  q.clear(Drop);
  c->pending = 0;
}

}  // namespace sdkb
