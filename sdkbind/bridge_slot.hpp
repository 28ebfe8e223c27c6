// Bridges whose container stays in place: a listener's latest-value slot, and a module-wide
// record with a container of its own (a bounded text buffer). Both are filled under the
// Core's lock on an SDK thread and taken whole on the loop thread.
#pragma once

#include "bridge_core.hpp"

namespace sdkb {

// ---- event bridge: latest-value slot ----
//
// The handle is SlotListener<Slot>; Slot is a plain record of fixed-width fields. The SDK
// callback calls slot_store<Slot>(context, fill) and the delivery is slot_deliver<Slot, Push>,
// with Push(L, const Slot&) pushing the values and returning their count.

template <class Slot>
struct SlotListener {
  using Container = Slot;
  Bridge bridge;
};

// SDK thread: fill(slot) under the lock; the event of a listener that went is dropped.
template <class Slot, class Fill>
void slot_store(void *context, Fill fill) {
  Core *c = lock_context(context);
  if (!c) return;
  fill(data_of<Slot>(c));
  bool wake = mark_pending(c);
  uv_mutex_unlock(&c->mutex);
  if (wake) make_ready(c);
}
template <class Slot, class Fill>
void slot_store(SlotListener<Slot> *, Fill) = delete;

// Loop thread: one call with the latest values. The slot is copied out under the lock, with
// the pending flag cleared, and pushed after it, so that nothing can raise under the lock.
template <class Slot, int (*Push)(lua_State *, const Slot &)>
void slot_deliver(Wakeup *w, Core *c) {
  Slot copy;
  {
    Lock g(c->mutex);
    copy = data_of<Slot>(c);
    c->pending = 0;
  }
  if (c->ref == LUA_NOREF) return;
  push_ref(w->L, c->ref);
  int n = Push(w->L, copy);
  call_lua(w, n);
}

// ---- a static bridge with a container of its own ----
//
// One module-wide record (zero-filled is closed) for a bridge that is not a queue, such as
// a bounded text buffer: the SDK side calls store(fill), the delivery deliver(Wakeup *,
// Core *) reaches the record with StaticBridge<D>::of(core) and copies out with take(); the
// area closes it with its last listener and in its teardown. Its Core lives for the process.
template <class D>
struct StaticBridge {
  Core core;
  int made, open_;
  D data;  // guarded by core.mutex

  static StaticBridge *of(Core *c) { return reinterpret_cast<StaticBridge *>(c); }
  bool is_open() const { return open_ != 0; }

  bool open(lua_State *L, CoreDeliver deliver) {
    static_assert(std::is_standard_layout_v<StaticBridge>);
    core.deliver = deliver;
    return open_static_core(L, core, made, open_);
  }

  // Loop thread: takes no more events; drop(D&) empties the container under the lock.
  template <class Drop>
  void close(Drop drop) {
    if (!open_) return;
    open_ = 0;
    {
      Lock g(core.mutex);
      core.closed = 1;
      drop(data);
    }
    release_hold();
  }

  // SDK thread: fill(D&) under the lock; false when closed (the caller disposes of its event).
  template <class Fill>
  bool store(Fill fill) {
    if (!made) return false;
    bool wake;
    {
      Lock g(core.mutex);
      if (core.closed) return false;
      fill(data);
      wake = mark_pending(&core);
    }
    if (wake) make_ready(&core);
    return true;
  }

  // Loop thread, in the delivery: take(D&) under the lock, clearing the pending flag; push
  // to Lua only after it returns.
  template <class Take>
  void take(Take take_fn) {
    Lock g(core.mutex);
    take_fn(data);
    core.pending = 0;
  }
};
}  // namespace sdkb
