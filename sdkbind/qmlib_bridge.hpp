// The crossing between SDK threads, libuv's pool and the loop thread, shared by every area:
// callback references, the one helper that calls Lua from a libuv callback, worker
// requests, listener handles and the event bridges. Included by qmlib_native.hpp.
//
// ---- which variant serves which kind of event ----
//
//   kind of event                              variant                   SDK callback          delivery
//   a state where only the latest counts       SlotListener<Slot>        slot_store            slot_deliver<Slot, Push>
//     (device notifications, NTP sync state, registration state)
//   every event counts, one listener each      QueueListener<T>          queue_listener_push   queue_deliver<T, Push, Drop>
//     (SMS reception)
//   every event counts, module-wide, fanned    SharedQueue<T> (static)   q.push                q.drain(a, deliver[, begin])
//     out to many listeners (internet status,   + ListenerList            (no context needed)   with ListenerList::fan_out
//     UI sessions; key-value updates, of any size, wait in blocks of their own: kv_log)
//   a text stream (GPS NMEA)                   StaticBridge<D> (D: a bounded buffer)  store(fill)  take(fn) in deliver(Wakeup*, Core*)
//   a request the SDK thread waits on (UI)     a listener built on Core; its Drop answers every waiting request
//
// ---- the area-facing API, in one place ----
//
//   references     ref_function(L, idx), push_ref(L, ref), unref(L, ref&)
//   calling Lua    call_lua(Wakeup*, nargs); call_lua(L, nargs, optional_fn | required_fn)
//   handles        new_handle<T>(L, mt, gc), is_handle(L, idx, mt)
//   listeners      H = { Bridge bridge; ... } with `using Shared = X;` (SlotListener<Slot>,
//                  QueueListener<T> have it); new_listener<H>(L, fn_idx, mt, gc, deliver),
//                  sdk_context(h), listener_result(L, h->bridge, status),
//                  stop_listener<H, Deregister>(L, mt), finalise_listener<H, Deregister[, Drop]>(L, mt),
//                  withdraw_listeners<H, Deregister[, Drop]>(L, mt) in the area's free function
//   slot           slot_store<Slot>(context, fill), slot_deliver<Slot, Push>
//   queue          queue_listener_push<T>(context, v), queue_deliver<T, Push, Drop>,
//                  queue_listener_drop<T, Drop>
//   static         SharedQueue<T> (open, is_open, close, push, purge, drain),
//                  StaticBridge<D> (open, is_open, close, store, take, of)
//   fan-out        ListenerList (add, remove, abandon, fan_out, fan_out_all) over ListenerLink
//   custom         Core, CoreOf<D>, data_of<D>(core), lock_context(context), shared_of(h),
//                  mark_pending, post
//   workers        WorkHead, new_request<R>, new_named_request<R>, copy_text, queue_request
//
// Changed from the first pass, for areas written against it: the SDK context is
// sdk_context(h), not h; slot_store and queue_listener_push take that context (the old
// handle-pointer forms are deleted, so a missed call does not compile); a delivery has the
// shape void(Wakeup *, Core *); areas withdraw their live listeners in qmlib_<area>_free.
//
// ---- what SDK threads touch lives apart from Lua ----
//
// Every bridge keeps what SDK threads touch (its mutex, its container, a pending flag and a
// closed flag) in a Core apart from the Lua userdata. A listener's Core comes from the
// module's pool: slots of one size (a Core and room for its container) in chunks that are
// freed only at teardown, after qm_deinit, so a Core's memory stays a Core for as long as
// the SDK may call. The context given to the SDK is not the Core's address but a token that
// names its slot and the slot's generation: pass qm::sdk_context(h) at registration, and in
// the SDK callback hand the context to slot_store / queue_listener_push (or lock_context).
// A listener that goes closes its Core and moves its slot to the next generation under the
// Core's lock, so a callback that started before (the SDK only promises that no new call
// starts once a deregistration returns) finds the generation changed and drops its event,
// even once the slot serves another listener. The key-value namespaces name their entries to
// the SDK with tokens of the same pool (the entry is found on the loop thread).
//
// What bounds the memory: a slot goes back to the pool as soon as its listener goes (once
// the hub no longer holds it for a wake-up or a delivery in progress) and is reused first,
// and what else a listener or a namespace holds (queued events, spare nodes, its URL, its
// entry) is freed when it goes. So the pool holds the largest number of listeners and
// key-value namespaces alive at once (rounded up to its chunks, which double in size: at
// most twice that, plus 16), plus the slots the SDK keeps: one whose deregistration the
// SDK refused (it may call with it for ever, so it is never reused) and one whose
// generations ran out (2^40 reuses of one slot, 2^16 on a 32-bit target), which rests for
// ten minutes before it starts again from the first.
// Static bridges (SharedQueue and the like) are module-wide records whose Core is made once.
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
//   using my_listener = qm::SlotListener<my_slot>;
//   void my_cb(const qm_thing *t, int event, void *context) {    // SDK thread
//     if (!t || !context) return;
//     qm::slot_store<my_slot>(context, [&](my_slot &s) { ...bounded copies...; s.event = event; });
//   }
//   int push_my(lua_State *L, const my_slot &s) { ...; return 2; }
//   int deregister(my_listener *h) { return qm_thing_deregister(qm::sdk_context(h)); }
//   int my_free(lua_State *L) { return qm::finalise_listener<my_listener, deregister>(L, my_mt); }
//   int _qm_thing_register(lua_State *L) {
//     luaL_checktype(L, 1, LUA_TFUNCTION);
//     auto *h = qm::new_listener<my_listener>(L, 1, my_mt, my_free, qm::slot_deliver<my_slot, push_my>);
//     return qm::listener_result(L, h->bridge, qm_thing_register(my_cb, qm::sdk_context(h)));
//   }
//   int _qm_thing_deregister(lua_State *L) { return qm::stop_listener<my_listener, deregister>(L, my_mt); }
//   void qmlib_thing_free(lua_State *L) { qm::withdraw_listeners<my_listener, deregister>(L, my_mt); }
//
// A queue listener is the same with QueueListener<T>, queue_listener_push<T>(context, v)
// (false: closed or out of memory, the caller disposes of v), queue_deliver<T, Push, Drop>,
// and finalise_listener / withdraw_listeners<H, deregister, queue_listener_drop<T, Drop>>.
// An area with a container of its own declares `using Shared = X;` in its handle struct
// (whose first member is `qm::Bridge bridge`) and reaches it with qm::shared_of(h) or, on
// an SDK thread, qm::data_of<X>(c) of c = qm::lock_context(context) (NULL: the listener
// went); its delivery has the shape void(qm::Wakeup *, qm::Core *). A deregister function
// may return the SDK's status: one that failed keeps the slot from reuse.
//
// ---- areas, init and teardown ----
//
// The areas' init and teardown come from one table in qmlib_native.cpp (qmlib_<area>_init
// and qmlib_<area>_free, declared in qmlib_native.hpp). Teardown runs the areas' free
// functions in the documented order, each withdrawing every registration it made: live
// listener handles are deregistered and detached (withdraw_listeners; their finalisers
// later make no SDK call), static bridges are closed (SharedQueue::close). Then teardown
// waits for worker requests whose SDK call is running (queued ones make no SDK call any
// more, and no request's Lua function is called once the module is closing), calls
// qm_deinit last, and frees every Core. A static bridge must be closed by its area's free
// function and must make no SDK call afterwards; its Core stays (it is module-wide).
//
// ---- worker request ----
//
// An area declares its record with qm::WorkHead first, a work function run on a pool
// thread (returns the SDK status; touches no Lua state), a push function for the values
// that follow a status of 0, and optionally release() for what the record owns:
//
//   struct ssid_req {
//     qm::WorkHead head;                 // uv_work_t, callback reference, status, Lua state
//     char *name;                        // the argument, copied after the record
//     char *ssid;                        // SDK result
//     uint8_t flag;
//     static int work(ssid_req *r) { return qm_wlan_ap_get_ssid(r->name, &r->ssid, &r->flag); }
//     static int push(lua_State *L, ssid_req *r) {   // after the leading nil, status 0 only
//       r->ssid ? lua_pushstring(L, r->ssid) : lua_pushnil(L);
//       lua_pushinteger(L, r->flag);
//       return 2;
//     }
//     static void release(ssid_req *r) { free(r->ssid); }  // always called
//   };
//
//   static int _qm_wlan_ap_get_ssid(lua_State *L) {
//     const char *name = luaL_checkstring(L, 1);       // check everything first: may raise
//     if (lua_type(L, 2) == LUA_TFUNCTION) {
//       auto *r = qm::new_named_request<ssid_req>(L, 2, name);  // calloc, reference, copy
//       return qm::queue_request(L, r, qm::optional_fn);  // no results; "error cb %s"
//     }
//     ... synchronous call, status result ...
//   }
//
// A request that changes the interface or device it names adds
// `static constexpr bool ordered = true;` (and has the name in r->name): it then waits on the
// loop thread until the request made before it for the same name has finished, so that
// changes reach the SDK, and their functions run, in the order they were made.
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
#include <pthread.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "gwcommon.hpp"

int push_qm_status(lua_State *L, int status);
void free_uv_handle(uv_handle_t *handle);

namespace qm {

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
  uv_mutex_t mutex;     // guards the container, pending, closed and token
  int pending;          // on the ready list or being delivered: no second post
  int closed;           // takes no more events; its container has been emptied
  Core *ready_next;     // the ready list (module lock)
  uintptr_t token;      // pool Cores: the SDK's context while live, the next one once closed
  // Loop thread only:
  CoreDeliver deliver;  // listener cores
  uv_async_cb shared_cb;  // static bridges: the area's delivery, given the module's handle
  int ref;              // the listener's callback reference
  void *owner;          // the live handle (or key-value entry); NULL once finalised or detached
  const char *kind;     // the handle's metatable name
  Core *prev, *next;    // the live list; next also links the pool's free and resting lists
  int listed;           // 1 on the live list
  int delivering;       // deliveries of it in progress
  int parked;           // gone while the hub held it: back to the pool when the hub lets go
  int spent;            // its generations ran out: rests before it is reused
  uint64_t rest_until;  // uv_hrtime() at which a spent slot may serve again
};

// A pool slot: a Core and the room for its listener's container.
struct alignas(16) PoolSlot {
  Core core;
  alignas(16) unsigned char room[128];
};

template <class D> struct CoreOf {
  Core core;
  D data;
};
template <class D> D &data_of(Core *c) { return reinterpret_cast<CoreOf<D> *>(c)->data; }
template <class D> constexpr void check_fits() {
  static_assert(sizeof(CoreOf<D>) <= sizeof(PoolSlot) && alignof(CoreOf<D>) <= alignof(PoolSlot),
                "a listener's container fits the room of a pool slot");
}

// SDK thread: the pool Core that the context names, or NULL for a context that names none;
// its generation is not checked (queue_push does that under the lock).
Core *core_at(void *context);
// SDK thread: the Core that the context names, locked, while it is that context's listener's;
// NULL (nothing locked) once the listener went, whatever the slot serves now.
Core *lock_context(void *context);
// Loop thread: the owner (handle or key-value entry) of a live token, or NULL.
void *owner_of(uintptr_t token);

// SDK thread, after the Core's lock is let go: puts a Core that just turned pending on the
// ready list and wakes the loop.
void post(Core *c);
// Under c's lock: marks c pending; true when the caller must post() it after unlocking.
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
template <class N> void free_chain(N *n) {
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
bool closing();
// Teardown's start: no queued worker request makes its SDK call any more; waits for those
// whose SDK call is running.
void stop_workers();
// Module open: a fresh generation for worker requests.
void start_workers();

// ---- worker requests ----

using WorkHead = gw::WorkHead;

template <class R> constexpr void check_request() {
  static_assert(std::is_standard_layout_v<R> && offsetof(R, head) == 0,
                "a worker request record starts with its WorkHead");
}

// A request that changes the state of the interface or device it names declares
// `static constexpr bool ordered = true;`: it goes to the pool only once the one queued
// before it for the same name (r->name, whole) has finished; others go at once.
template <class R> constexpr bool is_ordered = requires { R::ordered; };

// Loop thread. True when h may go to the pool now; otherwise it waits behind the request
// on the pool for its key.
bool lane_enter(WorkHead &h, const char *key);
// h has finished: it leaves its lane, and the request waiting next for its key goes to the
// pool (where it is skipped like any other once the module is closing).
void lane_leave(WorkHead &h);

// Pool side of every request: false when the module is closing (the work is skipped).
bool work_begin(WorkHead &h);
void work_end();
unsigned work_epoch();
void work_queued(int delta);

// Allocates the zeroed record (with extra bytes after it) and references the function at
// fn_idx. Raises only when out of memory, before anything is held.
template <class R> R *new_request(lua_State *L, int fn_idx, size_t extra = 0) {
  check_request<R>();
  auto *r = static_cast<R *>(calloc(1, sizeof(R) + extra));
  if (!r) luaL_error(L, "not enough memory");
  r->head.ref = ref_function(L, fn_idx);
  r->head.L = context(L)->L;
  r->head.epoch = work_epoch();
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

// new_request for a call on the interface called name, copied into r->name: into the
// record's own allocation, freed with it (release() leaves it alone).
template <class R> R *new_named_request(lua_State *L, int fn_idx, const char *name) {
  size_t len = strlen(name);
  R *r = new_request<R>(L, fn_idx, len + 1);
  r->name = reinterpret_cast<char *>(r) + sizeof(R);
  memcpy(r->name, name, len);
  return r;
}

template <class R> void run_request(uv_work_t *w) {
  R *r = reinterpret_cast<R *>(w);
  if (!work_begin(r->head)) return;
  r->head.status = R::work(r);
  work_end();
}

template <class R, bool Optional> void finish_request(uv_work_t *w, int) {
  R *r = reinterpret_cast<R *>(w);
  lua_State *L = r->head.L;
  work_queued(-1);
  if constexpr (is_ordered<R>) lane_leave(r->head);
  // A module torn down meanwhile calls no Lua function of its requests.
  if (closing() || r->head.epoch != work_epoch()) {
    release_request(L, r);
    return;
  }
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
  uv_loop_t *loop = context(L)->loop;
  uv_after_work_cb after = report ? finish_request<R, true> : finish_request<R, false>;
  if constexpr (is_ordered<R>) {
    r->head.run = run_request<R>;
    r->head.after = after;
    r->head.work.loop = loop;
    if (!lane_enter(r->head, r->name)) {
      work_queued(1);
      return 0;
    }
  }
  int rc = uv_queue_work(loop, &r->head.work, run_request<R>, after);
  if (rc != 0) {
    if constexpr (is_ordered<R>) lane_leave(r->head);  // it has no waiting request yet
    release_request(L, r);
    return luaL_error(L, "cannot queue work: %s", uv_strerror(rc));
  }
  work_queued(1);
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

template <class H> void *sdk_context(H *h) { return reinterpret_cast<void *>(h->bridge.core->token); }
template <class H> auto &shared_of(H *h) { return data_of<typename H::Shared>(h->bridge.core); }

// Withdraws a live registration once; a deregistration that reports a failure leaves the
// SDK holding the token.
template <class H, auto Deregister> void deregister_once(H *h) {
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
  static_assert(std::is_trivially_copyable_v<typename H::Shared>);
  check_fits<typename H::Shared>();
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
template <class Drop> void close_bridge(lua_State *L, Bridge &b, Drop drop) {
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
template <class H, auto Deregister> int stop_listener(lua_State *L, const char *mt) {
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
  each_live(mt, [](lua_State *S, void *owner) {
    auto *h = static_cast<H *>(owner);
    deregister_once<H, Deregister>(h);
    close_bridge(S, h->bridge, [h] {
      if constexpr (Drop != nullptr) Drop(h);
      (void)h;
    });
  }, L);
}

// ---- event bridge: latest-value slot ----
//
// The handle is SlotListener<Slot>; Slot is a plain record of fixed-width fields. The SDK
// callback calls slot_store<Slot>(context, fill) and the delivery is slot_deliver<Slot, Push>,
// with Push(L, const Slot&) pushing the values and returning their count.

template <class Slot> struct SlotListener {
  using Shared = Slot;
  Bridge bridge;
};

// SDK thread: fill(slot) under the lock; the event of a listener that went is dropped.
template <class Slot, class Fill> void slot_store(void *context, Fill fill) {
  Core *c = lock_context(context);
  if (!c) return;
  fill(data_of<Slot>(c));
  bool wake = mark_pending(c);
  uv_mutex_unlock(&c->mutex);
  if (wake) post(c);
}
template <class Slot, class Fill> void slot_store(SlotListener<Slot> *, Fill) = delete;

// Loop thread: one call with the latest values. The slot is copied out under the lock, with
// the pending flag cleared, and pushed after it, so that nothing can raise under the lock.
template <class Slot, int (*Push)(lua_State *, const Slot &)> void slot_deliver(Wakeup *w, Core *c) {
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

// ---- queues ----
//
// A FIFO of small trivially copyable values T, with a pool of spent nodes so that the SDK
// side rarely allocates and the loop side only returns nodes. Guarded by its Core's mutex
// except where said.

template <class T> struct Queue {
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

// SDK thread: appends v to the queue of Core c; false when c is closed or no longer serves
// the token (nonzero for a pool Core), or out of memory; the caller then disposes of what v
// owns.
template <class T> bool queue_push(Core *c, Queue<T> &q, const T &v, uintptr_t token = 0) {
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
  if (wake) post(c);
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
template <class T> struct SharedQueue {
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
  template <class Drop> void close(Drop drop) {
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
    if (!made) return;
    Lock g(core.mutex);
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

// ---- listener lists and their fan-out (loop thread only) ----
//
// The listeners of a module-wide bridge, in start order, each a handle whose first member
// is a ListenerLink. Adding is constant time; a fan-out visits each listener once, in
// order, in time linear in the list. The rules of a delivery, whatever the Lua calls do:
//   - a listener stopped or collected during the fan-out is not visited afterwards (its
//     unlink moves every walk in progress past it);
//   - a listener added during the fan-out is not visited by fan_out (it was started after
//     the event was taken up), and is visited last by fan_out_all (for events where a new
//     listener must hear the value that is being delivered);
//   - a list abandoned during the fan-out (its entry removed) ends every walk over it.
// The walks in progress are module-wide, so a fan-out touches its list only while visiting.
struct ListenerLink {
  ListenerLink *next, *prev;
  unsigned ticket;  // start order
  int linked;
};

struct ListenerList {
  ListenerLink *head, *tail;
  unsigned tickets;
  int count;

  // The walks in progress live in a module-wide array rather than on the C stack: a Lua
  // error (out of memory while a listener's values are pushed) can leave a walk without
  // ending it, and a stale slot is harmless where a dangling stack frame would not be.
  struct Walk {
    const ListenerList *list;
    ListenerLink *next;
    int take_new;  // fan_out_all: a listener added once the walk reached the end is next
  };
  static constexpr int max_walks = 64;
  struct Walks {
    Walk slot[max_walks];
    int depth;
  };
  static Walks &walks() {
    static Walks w;
    return w;
  }
  template <class Visit> static void each_walk(Visit visit) {
    Walks &ws = walks();
    for (int i = 0; i < ws.depth; i++) visit(ws.slot[i]);
  }

  bool empty() const { return head == nullptr; }

  void add(ListenerLink *l) {
    l->ticket = ++tickets;
    l->next = nullptr;
    l->prev = tail;
    (tail ? tail->next : head) = l;
    tail = l;
    l->linked = 1;
    count++;
    each_walk([&](Walk &w) {
      if (w.list == this && w.take_new && !w.next) w.next = l;
    });
  }

  void remove(ListenerLink *l) {
    if (!l->linked) return;
    each_walk([&](Walk &w) {
      if (w.next == l) w.next = l->next;
    });
    (l->prev ? l->prev->next : head) = l->next;
    (l->next ? l->next->prev : tail) = l->prev;
    l->next = l->prev = nullptr;
    l->linked = 0;
    count--;
  }

  // Ends every walk over this list (before the list goes away).
  void abandon() const {
    each_walk([&](Walk &w) {
      if (w.list == this) {
        w.next = nullptr;
        w.take_new = 0;
      }
    });
  }

  // fn(ListenerLink *) for every listener linked now, in start order.
  template <class Fn> void fan_out(Fn fn) { walk(fn, tickets, 0); }
  // The same, and then for every listener added before the walk ends.
  template <class Fn> void fan_out_all(Fn fn) { walk(fn, ~0u, 1); }

 private:
  template <class Fn> void walk(Fn fn, unsigned limit, int take_new) {
    Walks &ws = walks();
    // A full array can only hold walks that an error left behind: no delivery nests that deep.
    int d = ws.depth < max_walks ? ws.depth : 0;
    ws.slot[d] = Walk{this, head, take_new};
    ws.depth = d + 1;
    while (ListenerLink *l = ws.slot[d].next) {
      if (l->ticket > limit) break;
      ws.slot[d].next = l->next;
      fn(l);
    }
    ws.depth = d;  // also ends walks left behind above this one
  }
};

// ---- a static bridge with a container of its own ----
//
// One module-wide record (zero-filled is closed) for a bridge that is not a queue, such as
// a bounded text buffer: the SDK side calls store(fill), the delivery deliver(Wakeup *,
// Core *) reaches the record with StaticBridge<D>::of(core) and copies out with take(); the
// area closes it with its last listener and in its teardown. Its Core lives for the process.
template <class D> struct StaticBridge {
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
  template <class Drop> void close(Drop drop) {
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
  template <class Fill> bool store(Fill fill) {
    if (!made) return false;
    bool wake;
    {
      Lock g(core.mutex);
      if (core.closed) return false;
      fill(data);
      wake = mark_pending(&core);
    }
    if (wake) post(&core);
    return true;
  }

  // Loop thread, in the delivery: take(D&) under the lock, clearing the pending flag; push
  // to Lua only after it returns.
  template <class Take> void take(Take take_fn) {
    Lock g(core.mutex);
    take_fn(data);
    core.pending = 0;
  }
};

// ---- event bridge: queue in a handle, drained one by one ----
//
// The handle is QueueListener<T>; the SDK callback calls queue_listener_push<T>(context, v)
// and the delivery is queue_deliver<T, Push, Drop>, with Push(L, T&) pushing the values of
// one element (and releasing what it owns) and Drop(T&) releasing an element never
// delivered; the finaliser's Drop is queue_listener_drop<T, Drop>.

template <class T> struct QueueListener {
  using Shared = Queue<T>;
  Bridge bridge;
};

template <class T> bool queue_listener_push(void *context, const T &v) {
  Core *c = core_at(context);
  if (!c) return false;
  return queue_push(c, data_of<Queue<T>>(c), v, reinterpret_cast<uintptr_t>(context));
}
template <class T> bool queue_listener_push(QueueListener<T> *, const T &) = delete;

template <class T, void (*Drop)(T &)> void queue_listener_drop(QueueListener<T> *h) {
  shared_of(h).clear(Drop);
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

}  // namespace qm
