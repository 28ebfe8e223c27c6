// The crossing between SDK threads, libuv's pool and the loop thread, shared by every area,
// one idea per file. Included by qmlib_native.hpp.
//
// ---- the area-facing API, in one place ----
//
//   bridge_core.hpp (the Core, its pool and tokens, the wake-up, the threading rules and
//   which variant serves which kind of event):
//     references   ref_function(L, idx), push_ref(L, ref), unref(L, ref&)
//     calling Lua  call_lua(Wakeup*, nargs); call_lua(L, nargs, optional_fn | required_fn)
//     handles      new_handle<T>(L, mt, gc), is_handle(L, idx, mt)
//     listeners    H = { Bridge bridge; ... } with `using Container = X;` (SlotListener<Slot>,
//                  QueueListener<E> have it); new_listener<H>(L, fn_idx, mt, gc, deliver),
//                  sdk_context(h), listener_result(L, h->bridge, status),
//                  stop_listener<H, Deregister>(L, mt), finalise_listener<H, Deregister[, Drop]>(L, mt),
//                  withdraw_listeners<H, Deregister[, Drop]>(L, mt) in the area's free function
//     custom       Core, CoreOf<D>, data_of<D>(core), lock_context(context), container(h),
//                  mark_pending, make_ready
//   bridge_slot.hpp
//     slot         slot_store<Slot>(context, fill), slot_deliver<Slot, Push>
//     static       StaticBridge<D> (open, is_open, close, store, take, of)
//   bridge_queue.hpp
//     queue        LinkedQueue<E>, queue_listener_push<E>(context, e),
//                  queue_deliver<E, Push, Drop>, queue_listener_drop<E, Drop>
//     static       StaticQueue<T> (open, is_open, close, push, purge, drain)
//   bridge_kv_log.hpp
//     key-value    kv_log (open, is_open, close, push, purge, drain)
//   bridge_fanout.hpp
//     fan-out      ListenerList (add, remove, abandon, fan_out, fan_out_all) over ListenerLink
//   bridge_work.hpp
//     workers      WorkHead, new_request<R>, new_named_request<R>, copy_text, queue_request
#pragma once

#include "bridge_core.hpp"
#include "bridge_fanout.hpp"
#include "bridge_kv_log.hpp"
#include "bridge_queue.hpp"
#include "bridge_slot.hpp"
#include "bridge_work.hpp"
