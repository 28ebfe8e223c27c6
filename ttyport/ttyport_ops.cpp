// Drain, flush and break: they may block, so they run on libuv's thread pool and report to
// an optional Lua function on the loop thread.
#include "ttyport.hpp"

extern "C" {
#include <luv/luv.h>
}
#include <uv.h>

#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum : int { OP_FLUSHTX = 0, OP_FLUSHRX = 1, OP_FLUSHTXRX = 2, OP_SENDBREAK = 3, OP_DRAINTX = 4 };

struct ttyport_op_req {
  gw::WorkHead head;  // head.ref: the callback (LUA_NOREF for none); head.L: the main state
  int kind;
  int fd;
  int arg;  // in: break duration; out: errno of a failed call
  char *message;
  int result;
};

void ttyport_op_cb(uv_work_t *work) {
  auto *r = reinterpret_cast<ttyport_op_req *>(work);
  switch (r->kind) {
    case OP_FLUSHTX: r->result = tcflush(r->fd, TCOFLUSH); break;
    case OP_FLUSHRX: r->result = tcflush(r->fd, TCIFLUSH); break;
    case OP_FLUSHTXRX: r->result = tcflush(r->fd, TCIOFLUSH); break;
    case OP_SENDBREAK: r->result = tcsendbreak(r->fd, r->arg); break;
    case OP_DRAINTX: r->result = tcdrain(r->fd); break;
  }
  if (r->result == -1) {
    r->arg = errno;
    char buf[256];
    r->message = strdup(strerror_r(r->arg, buf, sizeof buf));
  }
}

// The request is released before Lua runs, so that neither a raising callback nor a host
// policy that ends the process can leave it behind.
void ttyport_after_op_cb(uv_work_t *work, int status) {
  auto *r = reinterpret_cast<ttyport_op_req *>(work);
  lua_State *L = r->head.L;
  int ref = r->head.ref;
  int result = r->result;
  int err = r->arg;
  char message[256] = "unknown";
  if (r->message != nullptr) {
    strncpy(message, r->message, sizeof message - 1);
    message[sizeof message - 1] = '\0';
  }
  free(r->message);
  free(r);
  if (ref == LUA_NOREF) return;

  lua_rawgeti(L, LUA_GLOBALSINDEX, ref);
  luaL_unref(L, LUA_GLOBALSINDEX, ref);
  if (result == -1) {
    lua_pushinteger(L, err);
    lua_pushstring(L, message);
  } else if (status == UV_ECANCELED) {
    lua_pushinteger(L, 1);
    lua_pushstring(L, "CANCELLED");
  } else {
    lua_pushnil(L);
    lua_pushnil(L);
  }
  ttyport_call_serial_cb(L, 2);
}

int ttyport_q_work(lua_State *L, int kind, int fd, int arg, int cb_idx) {
  int ref = LUA_NOREF;
  if (lua_type(L, cb_idx) == LUA_TFUNCTION) {
    lua_pushvalue(L, cb_idx);
    ref = luaL_ref(L, LUA_GLOBALSINDEX);
  }
  auto *r = static_cast<ttyport_op_req *>(calloc(1, sizeof(ttyport_op_req)));
  if (r == nullptr) abort();
  r->kind = kind;
  r->fd = fd;
  r->arg = arg;
  r->head.ref = ref;
  r->head.L = luv_state(L);
  r->head.work.data = r;
  int rc = uv_queue_work(luv_loop(L), &r->head.work, ttyport_op_cb, ttyport_after_op_cb);
  if (rc != 0) {
    free(r);
    luaL_unref(L, LUA_GLOBALSINDEX, ref);
    return luaL_error(L, "unable to queue serial operation: %s", uv_strerror(rc));
  }
  return 0;
}

int ttyport_op(lua_State *L, int kind) {
  int fd = ttyport_to_fd(luaL_checkinteger(L, 1));
  return ttyport_q_work(L, kind, fd, 0, 2);
}

}  // namespace

void ttyport_call_serial_cb(lua_State *L, int nargs) {
  gw::report_call(luv_context(L), L, nargs, "error running serial callback function: %s");
}

int ttyport_flushtx(lua_State *L) { return ttyport_op(L, OP_FLUSHTX); }
int ttyport_flushrx(lua_State *L) { return ttyport_op(L, OP_FLUSHRX); }
int ttyport_flushtxrx(lua_State *L) { return ttyport_op(L, OP_FLUSHTXRX); }
int ttyport_draintx(lua_State *L) { return ttyport_op(L, OP_DRAINTX); }

int ttyport_sendbreak(lua_State *L) {
  int fd = ttyport_to_fd(luaL_checkinteger(L, 1));
  lua_Integer duration = luaL_checkinteger(L, 2);
  if (duration > INT_MAX) duration = INT_MAX;
  if (duration < INT_MIN) duration = INT_MIN;
  return ttyport_q_work(L, OP_SENDBREAK, fd, static_cast<int>(duration), 3);
}
