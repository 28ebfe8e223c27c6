// Worker requests: an SDK call on libuv's pool whose result reaches a Lua function on the
// loop thread, ordered per interface where the request changes it, and stopped at teardown.
//
// ---- worker request ----
//
// An area declares its record with sdkb::WorkHead first, a work function run on a pool
// thread (returns the SDK status; touches no Lua state), a push function for the values
// that follow a status of 0, and optionally release() for what the record owns:
//
//   struct ssid_req {
//     sdkb::WorkHead head;                 // uv_work_t, callback reference, status, Lua state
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
//       auto *r = sdkb::new_named_request<ssid_req>(L, 2, name);  // calloc, reference, copy
//       return sdkb::queue_request(L, r, sdkb::optional_fn);  // no results; "error cb %s"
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
// sdkb::required_fn. After the work, on the loop thread: the function is fetched, the status
// result and (on 0) push()'s values are pushed, the reference is released, release() runs,
// the record is freed, and only then is the function called through sdkb::call_lua.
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
#pragma once

#include "bridge_core.hpp"

namespace sdkb {

bool closing();
// Teardown's start: no queued worker request makes its SDK call any more; waits for those
// whose SDK call is running.
void stop_workers();
// Module open: a fresh generation for worker requests.
void start_workers();

// ---- worker requests ----

using WorkHead = gw::WorkHead;

template <class R>
constexpr void check_request() {
  static_assert(std::is_standard_layout_v<R> && offsetof(R, head) == 0,
                "a worker request record starts with its WorkHead");
}

// A request that changes the state of the interface or device it names declares
// `static constexpr bool ordered = true;`: it goes to the pool only once the one queued
// before it for the same name (r->name, whole) has finished; others go at once.
template <class R>
constexpr bool is_ordered = requires {
  R::ordered;
};

// Loop thread. True when h may go to the pool now; otherwise it waits behind the request
// on the pool for its key, which fills words 8-byte words, zeroed past its end.
bool lane_enter(WorkHead &h, const char *key, unsigned words);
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
template <class R>
R *new_request(lua_State *L, int fn_idx, size_t extra = 0) {
  check_request<R>();
  auto *r = static_cast<R *>(calloc(1, sizeof(R) + extra));
  if (!r) luaL_error(L, "not enough memory");
  r->head.ref = ref_function(L, fn_idx);
  r->head.L = context(L)->L;
  r->head.epoch = work_epoch();
  return r;
}

template <class R>
void release_request(lua_State *L, R *r) {
  unref(L, r->head.ref);
  if constexpr (requires { R::release(r); }) R::release(r);
  free(r);
}

// Copies text into a field of r that release() frees; when out of memory, releases r and
// raises, holding nothing.
template <class R>
void copy_text(lua_State *L, R *r, char *&field, const char *text) {
  field = strdup(text);
  if (!field) {
    release_request(L, r);
    luaL_error(L, "not enough memory");
  }
}

// new_request for a call on the interface called name (of len bytes, when the caller knows
// it), copied into r->name: into the record's own allocation, freed with it (release()
// leaves it alone). The copy fills whole zeroed words, which an ordered request's lane
// hashes a word at a time.
template <class R>
R *new_named_request(lua_State *L, int fn_idx, const char *name, size_t len) {
  size_t words = len / 8 + 1;
  R *r = new_request<R>(L, fn_idx, 8 * words);
  r->name = reinterpret_cast<char *>(r) + sizeof(R);
  memcpy(r->name, name, len);
  r->head.key_words = static_cast<unsigned>(words);
  return r;
}
template <class R>
R *new_named_request(lua_State *L, int fn_idx, const char *name) {
  return new_named_request<R>(L, fn_idx, name, strlen(name));
}

template <class R>
void run_request(uv_work_t *w) {
  R *r = reinterpret_cast<R *>(w);
  if (!work_begin(r->head)) return;
  r->head.status = R::work(r);
  work_end();
}

template <class R, bool Optional>
void finish_request(uv_work_t *w, int) {
  R *r = reinterpret_cast<R *>(w);
  lua_State *L = r->head.L;
  work_queued(-1);
  if constexpr (is_ordered<R>) lane_leave(r->head);
  // A module torn down meanwhile calls no Lua function of its requests.
  if (closing() || r->head.epoch != work_epoch()) {
    release_request(L, r);
    return;
  }
  luv_ctx_t *ctx = context(L);
  // The message handler goes first, fetched by the reference kept at open.
  if constexpr (Optional) lua_rawgeti(L, LUA_REGISTRYINDEX, report_handler(L));
  push_ref(L, r->head.ref);
  int n = push_qm_status(L, r->head.status);
  if constexpr (requires(lua_State * S) { R::push(S, r); }) {
    if (r->head.status == 0) n += R::push(L, r);
  }
  release_request(L, r);
  if constexpr (Optional)
    gw::report_call_handled(ctx, L, n, optional_fn);
  else
    call_lua(ctx, L, n, required_fn);
}

// Queues the request on the host's loop and returns 0 (no results). report is optional_fn
// or required_fn.
template <class R>
int queue_request(lua_State *L, R *r, const char *report) {
  r->head.work.data = r;
  uv_loop_t *loop = context(L)->loop;
  uv_after_work_cb after = report ? finish_request<R, true> : finish_request<R, false>;
  if constexpr (is_ordered<R>) {
    r->head.run = run_request<R>;
    r->head.after = after;
    r->head.work.loop = loop;
    if (!lane_enter(r->head, r->name, r->head.key_words)) {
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
}  // namespace sdkb
