// A URL request is answered while the SDK thread that serves it waits. What that thread
// touches (the lock, the queue, the closed flag) is the listener's Core, apart from the Lua
// handle: the SDK's URL deregistration cannot wait for a call that waits on Lua, so a call
// may still arrive after the handle is gone: it names the listener by a token whose
// generation has passed, and is answered with nothing. No SDK thread is left waiting: a request is answered with nothing when its
// listener goes while it is queued, when its respond function is collected unused, when the
// handler raises before answering, when its deadline passes, and at teardown, before
// qm_deinit. A request whose deadline passed is left to the loop thread, which frees it when
// it would have been answered; a respond after that does nothing.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "qmlib_native.hpp"

namespace {

constexpr const char *listener_mt = "ui_url_listener.proc";
constexpr const char *respond_mt = "ui_url_respond.proc";

struct respond_box;

// Where a request's answer stands; the SDK thread sleeps on it. A condition variable
// signalled under its mutex woke the thread only for it to sleep again on that mutex while
// the loop thread still held it: two wake-ups for each answer, both paid by the loop.
enum : int { req_waiting, req_sleeping, req_answered, req_abandoned };

struct ui_request {
  int flag;
  std::atomic<int> state;  // req_*, the futex word
  std::atomic<int> refs;   // the SDK thread's and the answerer's: the last one frees it
  char *answer;            // written before the state becomes req_answered
  int len;
  gw::ListNode link;  // in its listener's queue, then in handed
  respond_box *box;   // while handed to Lua; loop thread only
  char text[1];       // len + 1 bytes
};

// The Core's container: requests waiting to be handed to Lua, oldest first, and how long
// an SDK thread waits for an answer (0: for ever), set before the SDK can call.
struct url_queue {
  gw::ListNode requests;  // made empty when the listener is made
  uint64_t timeout_ms;
};

constexpr lua_Integer default_timeout_ms = 30000;

// The Lua handle; the SDK's context is its Core.
struct ui_url_listener {
  using Container = url_queue;
  sdkb::Bridge bridge;
  int type;   // 0 get, 1 JSON
  char *url;  // the registered URL, freed by the finaliser
};

// The respond function's state: the request until it is answered.
struct respond_box {
  ui_request *req;
};

// Requests handed to Lua and not answered yet, of every listener (loop thread only).
gw::ListNode handed = {&handed, &handed};

ui_request *request_of(gw::ListNode *n) {
  return n ? gw::list_entry<ui_request, offsetof(ui_request, link)>(n) : nullptr;
}

void release(ui_request *r) {
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free(r);
}

// The futex's timeout is the kernel's timespec, 64-bit on a 32-bit target built with a
// 64-bit time_t.
long futex(std::atomic<int> *word, int op, int value, const timespec *timeout) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
#ifdef SYS_futex_time64
  if constexpr (sizeof(time_t) > sizeof(long))
    return syscall(SYS_futex_time64, reinterpret_cast<int *>(word), op, value, timeout, nullptr, 0);
#endif
  return syscall(SYS_futex, reinterpret_cast<int *>(word), op, value, timeout, nullptr, 0);
}

// Hands the answer (or NULL) to the waiting SDK thread; one whose thread has gone drops
// the answer.
void answer(ui_request *r, char *text) {
  r->answer = text;
  int was = r->state.exchange(req_answered, std::memory_order_acq_rel);
  if (was == req_abandoned)
    free(text);
  else if (was == req_sleeping)
    futex(&r->state, FUTEX_WAKE_PRIVATE, 1, nullptr);
  release(r);
}

// SDK thread: waits for the answer until the deadline (0: none). False once it has passed,
// the request then left to its answerer.
bool wait_answer(ui_request *r, uint64_t deadline) {
  int s = req_waiting;
  if (!r->state.compare_exchange_strong(s, req_sleeping, std::memory_order_acq_rel))
    return true;  // answered
  for (;;) {
    timespec left, *timeout = nullptr;
    if (deadline) {
      uint64_t now = uv_hrtime();
      if (now >= deadline) {
        s = req_sleeping;
        return !r->state.compare_exchange_strong(s, req_abandoned, std::memory_order_acq_rel);
      }
      left.tv_sec = static_cast<time_t>((deadline - now) / 1000000000);
      left.tv_nsec = static_cast<long>((deadline - now) % 1000000000);
      timeout = &left;
    }
    futex(&r->state, FUTEX_WAIT_PRIVATE, req_sleeping, timeout);
    if (r->state.load(std::memory_order_acquire) != req_sleeping) return true;
  }
}

// SDK thread: queue the request, wake the loop, wait until it is answered.
char *ui_url_listener_cb(const char *text, int flag, void *context) {
  if (!context) return nullptr;
  size_t len = text ? strlen(text) : 0;
  auto *r = static_cast<ui_request *>(calloc(1, sizeof(ui_request) + len));
  if (!r) return nullptr;
  if (len) memcpy(r->text, text, len);
  r->len = static_cast<int>(len);
  r->flag = flag;
  r->state.store(req_waiting, std::memory_order_relaxed);
  r->refs.store(2, std::memory_order_relaxed);
  sdkb::Core *c = sdkb::lock_context(context);
  if (!c) {
    free(r);
    return nullptr;
  }
  url_queue &q = sdkb::data_of<url_queue>(c);
  gw::list_insert_tail(q.requests, r->link);
  uint64_t timeout_ms = q.timeout_ms;
  bool wake = sdkb::mark_pending(c);
  uv_mutex_unlock(&c->mutex);
  if (wake) sdkb::make_ready(c);
  // Past its deadline it is answered with nothing, and the request is left to the loop.
  char *a = nullptr;
  if (wait_answer(r, timeout_ms ? uv_hrtime() + timeout_ms * 1000000 : 0)) a = r->answer;
  release(r);
  return a;
}

respond_box *box_of(lua_State *L, int idx) {
  return static_cast<respond_box *>(lua_touserdata(L, idx));
}

// Only the first call of a request's respond function (or its collection) answers.
void respond_with(respond_box *box, char *text) {
  ui_request *r = box->req;
  if (!r) {
    free(text);
    return;
  }
  gw::list_remove(r->link);
  box->req = nullptr;
  r->box = nullptr;
  answer(r, text);
}

// respond(answer): a string or a number is the answer, anything else none.
int ui_url_listener_response_cb(lua_State *L) {
  respond_box *box = box_of(L, lua_upvalueindex(1));
  if (!box->req) return 0;
  char *text = nullptr;
  int t = lua_type(L, 1);
  if (t == LUA_TSTRING || t == LUA_TNUMBER) text = strdup(lua_tostring(L, 1));
  respond_with(box, text);
  return 0;
}

// A respond function collected unused answers with nothing.
int ui_url_respond_free(lua_State *L) {
  if (!sdkb::is_handle(L, 1, respond_mt)) return 0;
  respond_with(box_of(L, 1), nullptr);
  return 0;
}

// The message of an error raised in a handler, with the traceback of where it was raised.
int handler_traceback(lua_State *L) {
  const char *msg = lua_tostring(L, 1);
  if (!msg) msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  luaL_traceback(L, L, msg, 1);
  return 1;
}

int traceback_ref = LUA_NOREF;

// Runs the handler (box, fn, text, flag, respond); an error answers the request with
// nothing, if the handler had not answered, before it goes on to the host's policy with
// the traceback of the handler's own frames.
int call_handler(lua_State *L) {
  sdkb::push_ref(L, traceback_ref);
  lua_insert(L, 2);
  if (lua_pcall(L, 3, 0, 2) == 0) return 0;
  respond_with(box_of(L, 1), nullptr);
  return lua_error(L);
}

// call_handler and the respond state's metatable, made once per open: every request needs
// them, and a C function pushed anew is an allocation.
int handler_ref = LUA_NOREF, respond_mt_ref = LUA_NOREF;

// Loop thread: hand the queued requests to the handler, one at a time.
void ui_url_listener_deliver(sdkb::Wakeup *w, sdkb::Core *c) {
  lua_State *L = w->L;
  url_queue &q = sdkb::data_of<url_queue>(c);
  // Each turn checks the Core again: a handler may have finalised the listener.
  while (!c->closed) {
    ui_request *r;
    {
      sdkb::Lock g(c->mutex);
      r = request_of(gw::list_first(q.requests));
      if (!r) {
        c->pending = 0;
        return;
      }
      gw::list_remove(r->link);
    }
    // Its deadline passed while it was queued.
    if (r->state.load(std::memory_order_acquire) == req_abandoned) {
      answer(r, nullptr);
      continue;
    }
    gw::list_insert_tail(handed, r->link);
    sdkb::push_ref(L, handler_ref);
    // The function before any allocation: a collection there may finalise the listener,
    // which lets go of its reference; the request already taken still goes to it.
    sdkb::push_ref(L, c->ref);
    auto *box = static_cast<respond_box *>(lua_newuserdata(L, sizeof(respond_box)));
    box->req = r;
    r->box = box;
    sdkb::push_ref(L, respond_mt_ref);
    lua_setmetatable(L, -2);
    lua_insert(L, -2);
    lua_pushlstring(L, r->text, static_cast<size_t>(r->len));
    lua_pushboolean(L, r->flag != 0);
    lua_pushvalue(L, -4);
    lua_pushcclosure(L, ui_url_listener_response_cb, 1);
    // The error carries its traceback already: the policy's own would show only ours.
    w->ctx->cb_pcall(L, 5, 0, LUVF_CALLBACK_NOTRACEBACK);
  }
}

int deregister_url(ui_url_listener *h) {
  return h->type == 0 ? qm_ui_deregister_get_callback(h->url)
                      : qm_ui_deregister_json_callback(h->url);
}

// Under the Core's lock: the queued requests are answered with nothing; those already
// handed to Lua keep their respond functions.
void drop_queued(ui_url_listener *h) {
  url_queue &q = sdkb::container(h);
  while (ui_request *r = request_of(gw::list_first(q.requests))) {
    gw::list_remove(r->link);
    answer(r, nullptr);
  }
}

int ui_url_listener_free(lua_State *L) {
  if (!sdkb::is_handle(L, 1, listener_mt)) return 0;
  auto *h = static_cast<ui_url_listener *>(lua_touserdata(L, 1));
  sdkb::finalise_listener<ui_url_listener, deregister_url, drop_queued>(L, listener_mt);
  free(h->url);
  h->url = nullptr;
  return 0;
}

int qm_ui_register_callback(lua_State *L, int type) {
  size_t n;
  const char *url = check_name(L, 1, "url", &n);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_Integer timeout_ms = luaL_optinteger(L, 3, default_timeout_ms);
  luaL_argcheck(L, timeout_ms >= 0, 3, "timeout must be 0 or more milliseconds");
  auto *h = sdkb::new_listener<ui_url_listener>(L, 2, listener_mt, ui_url_listener_free,
                                                ui_url_listener_deliver);
  url_queue &q = sdkb::container(h);
  gw::list_init(q.requests);
  q.timeout_ms = static_cast<uint64_t>(timeout_ms);
  h->type = type;
  h->url = static_cast<char *>(malloc(n + 1));
  if (!h->url) return luaL_error(L, "not enough memory");
  memcpy(h->url, url, n);
  h->url[n] = '\0';
  int status = type == 0
                   ? qm_ui_register_get_callback(h->url, ui_url_listener_cb, sdkb::sdk_context(h))
                   : qm_ui_register_json_callback(h->url, ui_url_listener_cb, sdkb::sdk_context(h));
  return sdkb::listener_result(L, h->bridge, status);
}

int _qm_ui_register_get_callback(lua_State *L) { return qm_ui_register_callback(L, 0); }
int _qm_ui_register_json_callback(lua_State *L) { return qm_ui_register_callback(L, 1); }

// Requests already queued are still handed to Lua; none will follow.
int _qm_ui_deregister_callback(lua_State *L) {
  auto *h = static_cast<ui_url_listener *>(luaL_checkudata(L, 1, listener_mt));
  if (h->bridge.registered && h->type != 0 && h->type != 1)
    return luaL_error(L, "incorrect ui listener type");
  return sdkb::stop_listener<ui_url_listener, deregister_url>(L, listener_mt);
}

int _qm_ui_register_page(lua_State *L) {
  const char *a = check_name(L, 1, "title");
  const char *b = check_name(L, 2, "url");
  return push_qm_status(L, qm_ui_register_page(a, b));
}

int _qm_ui_deregister_page(lua_State *L) {
  const char *a = check_name(L, 1, "title");
  return push_qm_status(L, qm_ui_deregister_page(a));
}

// ---- session events: module-wide queue, drained whole ----

struct session_event {
  int session;
  int kind;
};

// Stopped values from the start, never reset when the module opens: an open must not wipe
// a bridge that runs.
sdkb::StaticQueue<session_event> session_q;
int session_ref = LUA_NOREF;

void _qm_session_cb(int session, int kind) { session_q.push(session_event{session, kind}); }

void _qm_session_dequeue(uv_async_t *a) {
  static const char *const names[] = {"SESSION_ADD", "SESSION_DEL", "SESSION_PURGE"};
  session_q.drain(a, [](sdkb::Wakeup *w, const session_event &e) {
    if (session_ref == LUA_NOREF) return;
    lua_State *L = w->L;
    sdkb::push_ref(L, session_ref);
    lua_pushinteger(L, e.session);
    if (e.kind >= 0 && e.kind <= 2)
      lua_pushstring(L, names[e.kind]);
    else
      lua_pushnil(L);
    sdkb::call_lua(w, 2);
  });
}

void stop_sessions(lua_State *L) {
  if (session_ref == LUA_NOREF) return;
  // Not under the queue's lock: the deregistration waits for a call in progress, which
  // takes that lock; a call that ends after it finds the queue closed and drops its event.
  qm_ui_deregister_session_callback();
  session_q.close([](session_event &) {});
  sdkb::unref(L, session_ref);
}

int _qm_ui_register_session_callback(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  if (session_ref != LUA_NOREF) {
    int ref = sdkb::ref_function(L, 1);
    sdkb::unref(L, session_ref);
    session_ref = ref;
    return 0;
  }
  int ref = sdkb::ref_function(L, 1);
  if (!session_q.open(L, _qm_session_dequeue)) {
    sdkb::unref(L, ref);
    return luaL_error(L, "not enough memory");
  }
  session_ref = ref;
  int status = qm_ui_register_session_callback(_qm_session_cb);
  if (status != 0) {
    session_q.close([](session_event &) {});
    sdkb::unref(L, session_ref);
  }
  return push_qm_status(L, status);
}

int _qm_ui_deregister_session_callback(lua_State *L) {
  stop_sessions(L);
  return 0;
}

const luaL_Reg R[] = {
    {"registerSessionCallback", _qm_ui_register_session_callback},
    {"deregisterSessionCallback", _qm_ui_deregister_session_callback},
    {"registerJsonCallback", _qm_ui_register_json_callback},
    {"registerGetCallback", _qm_ui_register_get_callback},
    {"deregisterCallback", _qm_ui_deregister_callback},
    {"registerPage", _qm_ui_register_page},
    {"deregisterPage", _qm_ui_deregister_page},
    {nullptr, nullptr},
};

}  // namespace

void qmlib_ui_init(lua_State *L) {
  qmlib_add_subtable(L, "ui", R, 7);
  lua_pushcfunction(L, call_handler);
  handler_ref = sdkb::ref_top(L);
  lua_pushcfunction(L, handler_traceback);
  traceback_ref = sdkb::ref_top(L);
  if (luaL_newmetatable(L, respond_mt)) {
    lua_pushstring(L, respond_mt);
    lua_setfield(L, -2, "__name");
    lua_pushcfunction(L, ui_url_respond_free);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, gw::handle_tostring);
    lua_setfield(L, -2, "__tostring");
  }
  respond_mt_ref = sdkb::ref_top(L);
}

// Teardown, before qm_deinit: the session bridge stops, every live listener is withdrawn
// (its queued requests answered with nothing), and so is every request handed to Lua.
void qmlib_ui_free(lua_State *L) {
  stop_sessions(L);
  sdkb::withdraw_listeners<ui_url_listener, deregister_url, drop_queued>(L, listener_mt);
  while (ui_request *r = request_of(gw::list_first(handed))) {
    gw::list_remove(r->link);
    r->box->req = nullptr;
    r->box = nullptr;
    answer(r, nullptr);
  }
  sdkb::unref(L, handler_ref);
  sdkb::unref(L, traceback_ref);
  sdkb::unref(L, respond_mt_ref);
}
