// Shared by the native modules (sdkbind, ttyport): the lock, the report call that keeps the
// user's stack, the worker-request head, pinning a module in memory and wake-up handles
// that luv's uv.walk can visit.
#pragma once

#include <lua.hpp>
extern "C" {
#include <luv/lhandle.h>
#include <luv/luv.h>
}
#include <uv.h>

#include <cstdint>

namespace gw {

class Lock {
 public:
  explicit Lock(uv_mutex_t &m) : m_(m) { uv_mutex_lock(&m_); }
  ~Lock() { uv_mutex_unlock(&m_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  uv_mutex_t &m_;
};

// Calls the function below the top nargs values through the host's callback policy. With a
// report format ("error cb %s") an error becomes that text, its placeholder holding the
// message and the traceback of the Lua stack where it was raised, before it reaches the
// policy; without one the error goes to the policy as it is.
void report_call(luv_ctx_t *ctx, lua_State *L, int nargs, const char *format);
// For a caller that makes many such calls: the registry reference of report_call's message
// handler, made once per state (may raise when out of memory), and report_call for a stack
// of the handler (lua_rawgeti of that reference), the function and its nargs arguments, so
// that nothing is looked up or moved under the function per call.
int report_handler(lua_State *L);
void report_call_handled(luv_ctx_t *ctx, lua_State *L, int nargs, const char *format);

// Keeps the shared object that holds addr mapped for the life of the process: Lua unloads a
// C module when its state closes, and libuv may still run a close or after-work callback
// that points into it.
void pin_module(const void *addr);

// __tostring of a handle: its kind (the metatable's __name) and address,
// "qmkvint.proc: 0x55d0c0a8", rather than "userdata: 0x55d0c0a8".
int handle_tostring(lua_State *L);

// The head of a request run on libuv's pool: the uv_work_t first (callbacks get the record
// by its address), the callback reference, the outcome and the main Lua state.
struct WorkHead {
  uv_work_t work;
  int ref;
  int status;
  lua_State *L;
  unsigned epoch;  // the module's generation when queued (sdkbind)
  // An ordered request (sdkbind): the name it is ordered by (whole words) and its hash, its pool
  // callbacks for when it waits, the next lane in its bucket, and the chain of requests
  // waiting behind it with its last link.
  const char *key;
  unsigned key_words;
  uint32_t hash;
  uv_work_cb run;
  uv_after_work_cb after;
  WorkHead *lane_next;
  WorkHead *wait_next;
  WorkHead *wait_last;
};

// luv's uv.walk reads every handle's data as its own record and hands the user the Lua
// value that the record names. A module's handle points its data at one of these, naming a
// shared stand-in whose close() leaves the handle to the module that owns it.
struct Walkable {
  luv_handle_t rec;
};
// Makes the state's stand-in; may raise (out of memory), so call it before taking anything.
void walk_prepare(lua_State *L);
// Fills w and points h's data at it; raises nothing once walk_prepare has run. Loop thread.
void make_walkable(lua_State *L, uv_handle_t *h, Walkable *w);

}  // namespace gw
