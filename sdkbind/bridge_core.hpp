// The Core of every bridge between SDK threads and the loop thread: callback references, the
// one helper that calls Lua from a libuv callback, the module's wake-up, the pool of Cores
// with their tokens, and the lifecycle of listener handles. The containers a Core guards
// live in bridge_slot.hpp, bridge_queue.hpp and bridge_kv_log.hpp, the fan-out list in
// bridge_fanout.hpp, worker requests in bridge_work.hpp; qmlib_bridge.hpp lists them all.
//
// ---- which variant serves which kind of event ----
//
//   kind of event                              variant                   SDK callback          delivery
//   a state where only the latest counts       SlotListener<Slot>        slot_store            slot_deliver<Slot, Push>
//     (device notifications, NTP sync state, registration state)
//   every event counts, one listener each      QueueListener<E>          queue_listener_push   queue_deliver<E, Push, Drop>
//     (SMS reception)
//   every event counts, module-wide, fanned    StaticQueue<T> (static)   q.push                q.drain(a, deliver[, begin])
//     out to many listeners (internet status,   + ListenerList            (no context needed)   with ListenerList::fan_out
//     UI sessions; key-value updates, of any size, wait in blocks of their own: kv_log)
//   a text stream (GPS NMEA)                   StaticBridge<D> (D: a bounded buffer)  store(fill)  take(fn) in deliver(Wakeup*, Core*)
//   a request the SDK thread waits on (UI)     a listener built on Core; its Drop answers every waiting request
//
// ---- what SDK threads touch lives apart from Lua ----
//
// Every bridge keeps what SDK threads touch (its mutex, its container, a pending flag and a
// closed flag) in a Core apart from the Lua userdata. A listener's Core comes from the
// module's pool: slots of one size (a Core and room for its container) in chunks that are
// freed only at teardown, after qm_deinit, so a Core's memory stays a Core for as long as
// the SDK may call. The context given to the SDK is not the Core's address but a token that
// names its slot and the slot's generation: pass sdkb::sdk_context(h) at registration, and in
// the SDK callback hand the context to slot_store / queue_listener_push (or lock_context).
// A listener that goes closes its Core and moves its slot to the next generation under the
// Core's lock, so a callback that started before (the SDK only promises that no new call
// starts once a deregistration returns) finds the generation changed and drops its event,
// even once the slot serves another listener. The key-value namespaces name their entries to
// the SDK with tokens of the same pool (the entry is found on the loop thread).
//
// What bounds the memory: a slot goes back to the pool as soon as its listener goes (once
// the hub no longer holds it for a wake-up or a delivery in progress) and is reused first,
// and what else a listener or a namespace holds (queued events, its URL, its entry) is
// freed when it goes. So the pool holds the largest number of listeners and
// key-value namespaces alive at once (rounded up to its chunks, which double in size: at
// most twice that, plus 16), plus the slots the SDK keeps: one whose deregistration the
// SDK refused (it may call with it for ever, so it is never reused) and one whose
// generations ran out (2^40 reuses of one slot, 2^16 on a 32-bit target), which rests for
// ten minutes before it starts again from the first.
// Static bridges (StaticQueue and the like) are module-wide records whose Core is made once.
//
// Wake-ups are shared: the module has one uv_async_t, and a Core with news is put once on
// its ready list (the pending flag), so an idle listener costs the loop nothing and a store
// that lands while a delivery is under way is never delivered twice. The module's handle is
// safe for luv's uv.walk. A live listener (or an open static bridge) keeps the loop running;
// a stopped, refused or finalised one does not.
//
// ---- listener handle, in an area ----
//
//   struct my_slot { char name[36]; int event; };               // plain, fixed-width
//   using my_listener = sdkb::SlotListener<my_slot>;
//   void my_cb(const qm_thing *t, int event, void *context) {    // SDK thread
//     if (!t || !context) return;
//     sdkb::slot_store<my_slot>(context, [&](my_slot &s) { ...bounded copies...; s.event = event; });
//   }
//   int push_my(lua_State *L, const my_slot &s) { ...; return 2; }
//   int deregister(my_listener *h) { return qm_thing_deregister(sdkb::sdk_context(h)); }
//   int my_free(lua_State *L) { return sdkb::finalise_listener<my_listener, deregister>(L, my_mt); }
//   int _qm_thing_register(lua_State *L) {
//     luaL_checktype(L, 1, LUA_TFUNCTION);
//     auto *h = sdkb::new_listener<my_listener>(L, 1, my_mt, my_free, sdkb::slot_deliver<my_slot, push_my>);
//     return sdkb::listener_result(L, h->bridge, qm_thing_register(my_cb, sdkb::sdk_context(h)));
//   }
//   int _qm_thing_deregister(lua_State *L) { return sdkb::stop_listener<my_listener, deregister>(L, my_mt); }
//   void qmlib_thing_free(lua_State *L) { sdkb::withdraw_listeners<my_listener, deregister>(L, my_mt); }
//
// A queue listener is the same with QueueListener<E>, queue_listener_push<E>(context, e) of
// the element the callback allocated (false: closed, the caller frees e), queue_deliver<E,
// Push, Drop>, and finalise_listener / withdraw_listeners<H, deregister,
// queue_listener_drop<E, Drop>>.
// An area with a container of its own declares `using Container = X;` in its handle struct
// (whose first member is `sdkb::Bridge bridge`) and reaches it with sdkb::container(h) or, on
// an SDK thread, sdkb::data_of<X>(c) of c = sdkb::lock_context(context) (NULL: the listener
// went); its delivery has the shape void(sdkb::Wakeup *, sdkb::Core *). A deregister function
// may return the SDK's status: one that failed keeps the slot from reuse.
//
// ---- areas, init and teardown ----
//
// The areas' init and teardown come from one table in qmlib_native.cpp (qmlib_<area>_init
// and qmlib_<area>_free, declared in qmlib_native.hpp). Teardown runs the areas' free
// functions in the documented order, each withdrawing every registration it made: live
// listener handles are deregistered and detached (withdraw_listeners; their finalisers
// later make no SDK call), static bridges are closed (StaticQueue::close). Then teardown
// waits for worker requests whose SDK call is running (queued ones make no SDK call any
// more, and no request's Lua function is called once the module is closing), calls
// qm_deinit last, and frees every Core. A static bridge must be closed by its area's free
// function and must make no SDK call afterwards; its Core stays (it is module-wide).
#pragma once

#include <lua.hpp>
extern "C" {
#include <luv/luv.h>
}
#include <pthread.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "gw/list.hpp"
#include "gwcommon.hpp"

int push_qm_status(lua_State *L, int status);
void free_uv_handle(uv_handle_t *handle);

namespace sdkb {

// ---- callback references, in the table of globals ----

// Pops the top value and returns a reference to it.
inline int ref_top(lua_State *L) { return luaL_ref(L, LUA_GLOBALSINDEX); }
// A reference to the value at idx (which must be a function).
inline int ref_function(lua_State *L, int idx) {
  lua_pushvalue(L, idx);
  return ref_top(L);
}
inline void push_ref(lua_State *L, int ref) { lua_rawgeti(L, LUA_GLOBALSINDEX, ref); }
// Pops the top value into the reference's slot.
inline void set_ref(lua_State *L, int ref) { lua_rawseti(L, LUA_GLOBALSINDEX, ref); }
inline void unref(lua_State *L, int &ref) {
  luaL_unref(L, LUA_GLOBALSINDEX, ref);
  ref = LUA_NOREF;
}

// Calls the function below the top nargs values through the host's callback policy
// (luv_context(L)->cb_pcall), so that no Lua error unwinds through libuv. With a report
// format ("error cb %s") the error message, with the traceback of the user's stack, is put
// into it before it reaches the policy. Whatever the delivery owns must be released first.
inline void call_lua(luv_ctx_t *ctx, lua_State *L, int nargs, const char *report = nullptr) {
  gw::report_call(ctx, L, nargs, report);
}
luv_ctx_t *context(lua_State *L);  // luv_context(L), kept while the module is open
// gw::report_handler(L), kept while the module is open.
int report_handler(lua_State *L);
inline void call_lua(lua_State *L, int nargs, const char *report = nullptr) {
  call_lua(context(L), L, nargs, report);
}

inline constexpr const char *optional_fn = "error cb %s";
inline constexpr const char *required_fn = nullptr;

using Lock = gw::Lock;

// A bridge's lock is held for a few dozen instructions at a time, by SDK threads and the
// loop alike: where the C library offers it, a waiter spins briefly before it sleeps, so
// that several producers do not pay a futex wait and wake per event.
inline void init_bridge_mutex(uv_mutex_t *m) {
#if defined(__GLIBC__) && defined(__USE_GNU)
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) == 0) {
    bool ok = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP) == 0 &&
              pthread_mutex_init(m, &a) == 0;
    pthread_mutexattr_destroy(&a);
    if (ok) return;
  }
#endif
  uv_mutex_init(m);
}

// ---- the module's wake-up ----

// The state a delivery needs: the main Lua state (captured at open; luv keeps none in the
// loop) and the host's callback policy. The module's one uv_async_t starts with it.
struct Wakeup {
  uv_async_t async;
  lua_State *L;
  luv_ctx_t *ctx;
};
inline void call_lua(Wakeup *w, int nargs) { call_lua(w->ctx, w->L, nargs); }
inline Wakeup *wakeup_of(uv_async_t *a) { return reinterpret_cast<Wakeup *>(a); }

struct Core;
using CoreDeliver = void (*)(Wakeup *, Core *);

// What SDK threads touch of a bridge, apart from the Lua userdata (see the top comment).
struct Core {
  uv_mutex_t mutex;    // guards the container, pending, closed and token
  int pending;         // on the ready list or being delivered: not made ready twice
  int closed;          // takes no more events; its container has been emptied
  gw::ListNode ready;  // the hub's ready list (its lock)
  uintptr_t token;     // pool Cores: the SDK's context while live, the next one once closed
  // Loop thread only:
  CoreDeliver deliver;    // listener cores
  uv_async_cb shared_cb;  // static bridges: the area's delivery, given the module's handle
  int ref;                // the listener's callback reference
  void *owner;            // the live handle (or key-value entry); NULL once finalised or detached
  const char *kind;       // the handle's metatable name
  gw::ListNode link;      // the live list, or the pool's free or resting list
  int listed;             // 1 on the live list
  int delivering;         // deliveries of it in progress
  int parked;             // gone while the hub held it: back to the pool when the hub lets go
  int spent;              // its generations ran out: rests before it is reused
  uint64_t rest_until;    // uv_hrtime() at which a spent slot may serve again
};

// A pool slot: a Core and the room for its listener's container.
struct alignas(16) PoolSlot {
  Core core;
  alignas(16) unsigned char room[128];
};

template <class D>
struct CoreOf {
  Core core;
  D data;
};
template <class D>
D &data_of(Core *c) {
  return reinterpret_cast<CoreOf<D> *>(c)->data;
}
template <class D>
constexpr void check_fits() {
  static_assert(sizeof(CoreOf<D>) <= sizeof(PoolSlot) && alignof(CoreOf<D>) <= alignof(PoolSlot),
                "a listener's container fits the room of a pool slot");
}

// SDK thread: the pool Core that the context names, or NULL for a context that names none;
// its generation is not checked (queue_listener_push does that under the lock).
Core *core_at(void *context);
// SDK thread: the Core that the context names, locked, while it is that context's listener's;
// NULL (nothing locked) once the listener went, whatever the slot serves now.
Core *lock_context(void *context);
// Loop thread: the owner (handle or key-value entry) of a live token, or NULL.
void *owner_of(uintptr_t token);

// SDK thread, after the Core's lock is let go: puts a Core that just turned pending on the
// hub's ready list and wakes the loop thread. (The simulator's sim::post is another thing:
// work queued for the SDK's event thread.)
void make_ready(Core *c);
// Under c's lock: marks c pending; true when the caller must make_ready() it after unlocking.
inline bool mark_pending(Core *c) {
  if (c->pending) return false;
  c->pending = 1;
  return true;
}

// Loop thread: the module's hold on the host's loop, one per live listener or open static
// bridge. Makes the module's wake-up on first use.
bool hold(lua_State *L);
void release_hold();

// Loop thread: the opening shared by the module-wide bridges, whose Core is made on first
// use and lives for the process: holds the loop, then takes events again. The caller sets
// the Core's delivery first.
inline bool open_static_core(lua_State *L, Core &core, int &made, int &open_) {
  if (!made) {
    init_bridge_mutex(&core.mutex);
    core.closed = 1;
    made = 1;
  }
  if (!hold(L)) return false;
  Lock g(core.mutex);
  core.closed = 0;
  open_ = 1;
  return true;
}

// Frees a chain of blocks linked through their next member.
template <class N>
void free_chain(N *n) {
  while (n) {
    N *next = n->next;
    free(n);
    n = next;
  }
}
// The module's wake-up (made on first use); NULL when out of memory.
Wakeup *module_wakeup(lua_State *L);

// Loop thread: a zeroed Core from the pool with the next generation's token, or NULL when
// out of memory. give_back closes it (if open), moves its slot to the next generation and
// returns it to the pool; kept: the SDK refused to let go of its token, so the slot is never
// reused.
Core *take_core();
void give_back(Core *c, bool kept);
void link_live(Core *c);
// Teardown's end, after qm_deinit: closes the module's wake-up and frees the pool's chunks
// (deferred to the end of a delivery in progress).
void end_bridges();
// True from the start of teardown until the module opens again.

// ---- listener handles ----

// True when the value at idx is a userdata with the metatable named mt. A finaliser can be
// called by hand with any value, so it checks this rather than trusting its argument.
bool is_handle(lua_State *L, int idx, const char *mt);

// Creates the zeroed userdata of T with the metatable mt (made on first use with "__name"
// and "__gc" = gc; an existing one is reused unchanged) and leaves it on top of the stack.
template <class T>
T *new_handle(lua_State *L, const char *mt, lua_CFunction gc) {
  static_assert(std::is_trivially_copyable_v<T>);
  auto *h = static_cast<T *>(lua_newuserdata(L, sizeof(T)));
  memset(static_cast<void *>(h), 0, sizeof(T));
  if (luaL_newmetatable(L, mt)) {
    lua_pushstring(L, mt);
    lua_setfield(L, -2, "__name");
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, gw::handle_tostring);
    lua_setfield(L, -2, "__tostring");
  }
  lua_setmetatable(L, -2);
  return h;
}

// The head of every listener handle: its Core and the handle's own state (loop thread).
struct Bridge {
  Core *core;      // NULL once finalised or detached by teardown
  int registered;  // 1 while the SDK registration is live
  int holding;     // 1 while the handle keeps the loop running
  int sdk_keeps;   // a deregistration was refused: the SDK may call with the token for ever
};

template <class H>
void *sdk_context(H *h) {
  return reinterpret_cast<void *>(h->bridge.core->token);
}
template <class H>
auto &container(H *h) {
  return data_of<typename H::Container>(h->bridge.core);
}

// Withdraws a live registration once; a deregistration that reports a failure leaves the
// SDK holding the token.
template <class H, auto Deregister>
void deregister_once(H *h) {
  if (!h->bridge.registered) return;
  if constexpr (std::is_void_v<decltype(Deregister(h))>)
    Deregister(h);
  else if (Deregister(h) != 0)
    h->bridge.sdk_keeps = 1;
  h->bridge.registered = 0;
}

// Register function, steps 2-3, for a handle H whose first member is a Bridge `bridge`:
// references the function at fn_idx, pushes nil and the new handle, makes its Core with the
// delivery. The area then registers with the SDK (context sdk_context(h)) and returns
// listener_result().
template <class H>
H *new_listener(lua_State *L, int fn_idx, const char *mt, lua_CFunction gc, CoreDeliver deliver) {
  static_assert(std::is_standard_layout_v<H> && offsetof(H, bridge) == 0);
  static_assert(std::is_trivially_copyable_v<typename H::Container>);
  check_fits<typename H::Container>();
  lua_pushnil(L);
  H *h = new_handle<H>(L, mt, gc);
  Core *c = take_core();
  if (!c || !hold(L)) {
    if (c) give_back(c, false);
    luaL_error(L, "not enough memory");
  }
  c->deliver = deliver;
  c->kind = mt;
  c->owner = h;
  c->ref = ref_function(L, fn_idx);
  link_live(c);
  h->bridge.core = c;
  h->bridge.holding = 1;
  return h;
}

// A listener that can expect no more events stops holding the host's loop open.
inline void release_loop(Bridge &b) {
  if (b.holding) {
    b.holding = 0;
    release_hold();
  }
}

// Closes the Core of a handle (under its lock, with drop() for what its container holds),
// releases the reference, detaches the handle and gives the Core back to the pool.
template <class Drop>
void close_bridge(lua_State *L, Bridge &b, Drop drop) {
  Core *c = b.core;
  release_loop(b);
  {
    Lock g(c->mutex);
    c->closed = 1;
    drop();
  }
  unref(L, c->ref);
  c->owner = nullptr;
  b.core = nullptr;
  give_back(c, b.sdk_keeps != 0);
}

// Register function, step 5: nil and the handle, or the status result without the handle;
// a refused handle is closed at once (the SDK holds nothing of it).
inline int listener_result(lua_State *L, Bridge &b, int status) {
  if (status == 0) {
    b.registered = 1;
    return 2;
  }
  close_bridge(L, b, [] {});
  lua_settop(L, -3);
  return push_qm_status(L, status);
}

// Stop: withdraws a live registration once; the handle stays usable for its finaliser, and
// an event the SDK reported before may still be delivered once.
template <class H, auto Deregister>
int stop_listener(lua_State *L, const char *mt) {
  H *h = static_cast<H *>(luaL_checkudata(L, 1, mt));
  deregister_once<H, Deregister>(h);
  release_loop(h->bridge);
  return 0;
}

// Finaliser: deregisters if still registered, closes the Core (Drop(h) runs under its
// lock), releases the reference. Safe to run more than once, and after teardown detached
// the handle (then it makes no SDK call).
template <class H, auto Deregister, void (*Drop)(H *) = nullptr>
int finalise_listener(lua_State *L, const char *mt) {
  if (!is_handle(L, 1, mt)) return 0;
  H *h = static_cast<H *>(lua_touserdata(L, 1));
  if (!h->bridge.core) return 0;
  deregister_once<H, Deregister>(h);
  close_bridge(L, h->bridge, [h] {
    if constexpr (Drop != nullptr) Drop(h);
    (void)h;
  });
  return 0;
}

// Teardown of an area: every live handle of metatable mt is deregistered, its Core closed
// and the handle detached, so that its finaliser later does nothing.
void each_live(const char *mt, void (*fn)(lua_State *, void *), lua_State *L);
template <class H, auto Deregister, void (*Drop)(H *) = nullptr>
void withdraw_listeners(lua_State *L, const char *mt) {
  each_live(
      mt,
      [](lua_State *S, void *owner) {
        auto *h = static_cast<H *>(owner);
        deregister_once<H, Deregister>(h);
        close_bridge(S, h->bridge, [h] {
          if constexpr (Drop != nullptr) Drop(h);
          (void)h;
        });
      },
      L);
}

}  // namespace sdkb
