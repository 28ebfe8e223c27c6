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
  int kind;
  int fd;
  int arg;  // in: break duration; out: errno of a failed call
  char *message;
  int result;
  int cb_ref;
  lua_State *L;  // the main state, for the report
};

void ttyport_op_cb(uv_work_t *work) {
  auto *r = static_cast<ttyport_op_req *>(work->data);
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
  auto *r = static_cast<ttyport_op_req *>(work->data);
  lua_State *L = r->L;
  int ref = r->cb_ref;
  int result = r->result;
  int err = r->arg;
  char message[256] = "unknown";
  if (r->message != nullptr) {
    strncpy(message, r->message, sizeof message - 1);
    message[sizeof message - 1] = '\0';
  }
  free(r->message);
  free(r);
  free(work);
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
  auto *work = static_cast<uv_work_t *>(calloc(1, sizeof(uv_work_t)));
  if (r == nullptr || work == nullptr) abort();
  r->kind = kind;
  r->fd = fd;
  r->arg = arg;
  r->cb_ref = ref;
  r->L = luv_state(L);
  work->data = r;
  int rc = uv_queue_work(luv_loop(L), work, ttyport_op_cb, ttyport_after_op_cb);
  if (rc != 0) {
    free(r);
    free(work);
    luaL_unref(L, LUA_GLOBALSINDEX, ref);
    return luaL_error(L, "unable to queue serial operation: %s", uv_strerror(rc));
  }
  return 0;
}

int ttyport_op(lua_State *L, int kind) {
  int fd = ttyport_to_fd(gw::check_int64(L, 1));
  return ttyport_q_work(L, kind, fd, 0, 2);
}

// Raises the error value it is given, so that the host's policy reports it as its own.
int rethrow(lua_State *L) { return lua_error(L); }

}  // namespace

void ttyport_call_serial_cb(lua_State *L, int nargs) {
  int base = lua_gettop(L) - nargs - 1;
  if (lua_pcall(L, nargs, 0, 0) == 0) return;
  const char *msg = lua_tostring(L, base + 1);
  if (msg == nullptr) msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, base + 1));
  lua_pushfstring(L, "error running serial callback function: %s", msg);
  lua_replace(L, base + 1);
  lua_settop(L, base + 1);
  lua_pushcfunction(L, rethrow);
  lua_insert(L, base + 1);
  luv_context(L)->cb_pcall(L, 1, 0, 0);
}

int ttyport_flushtx(lua_State *L) { return ttyport_op(L, OP_FLUSHTX); }
int ttyport_flushrx(lua_State *L) { return ttyport_op(L, OP_FLUSHRX); }
int ttyport_flushtxrx(lua_State *L) { return ttyport_op(L, OP_FLUSHTXRX); }
int ttyport_draintx(lua_State *L) { return ttyport_op(L, OP_DRAINTX); }

int ttyport_sendbreak(lua_State *L) {
  int fd = ttyport_to_fd(gw::check_int64(L, 1));
  int64_t duration = gw::check_int64(L, 2);
  if (duration > INT_MAX) duration = INT_MAX;
  if (duration < INT_MIN) duration = INT_MIN;
  return ttyport_q_work(L, OP_SENDBREAK, fd, static_cast<int>(duration), 3);
}
