// sdkbind "ui": Web UI: pages, URL callbacks and sessions.
//
// A URL request is answered while the SDK thread that serves it waits. What that thread
// touches (the listener's lock, queue and closed flag) lives in a heap block of its own,
// not in the Lua handle: the SDK's URL deregistration cannot wait for a call that waits on
// Lua, so a call may still arrive after the handle is gone. Blocks are freed only once
// qm_deinit has returned, when no SDK thread can reach them any more. No SDK thread is left
// waiting: a request is answered with nothing when its listener goes, when its respond
// function is collected unused, when the handler raises before answering, and at teardown.
#include "qmlib_native.hpp"

#include <mutex>

namespace {

constexpr const char *listener_mt = "ui_url_listener.proc";
constexpr const char *respond_mt = "ui_url_respond.proc";

struct respond_box;

struct ui_request {
  int flag;
  uv_mutex_t lock;  // guards done and answer
  uv_cond_t cond;
  int done;
  char *answer;
  int len;
  ui_request *prev, *next;
  respond_box *box;  // while handed to Lua; loop thread only
  char text[1];      // len + 1 bytes
};

struct url_block {
  uv_mutex_t lock;     // guards closed, wakeup and both lists
  qm::Wakeup *wakeup;  // NULL once closed
  int closed;          // requests are answered with nothing at once
  ui_request *queue;   // waiting to be handed to Lua, oldest first
  ui_request *handed;  // handed to Lua, not answered yet
  int ref;             // the handler; loop thread only
  int released;        // the handle is gone
  int after_deinit;    // no SDK thread can reach the block any more
  lua_State *L;        // the main state of the listener
  url_block *next_all;
};

// The Lua handle; the SDK's context is the block.
struct ui_url_listener {
  url_block *block;  // NULL once finalised
  int registered;
  int type;      // 0 get, 1 JSON
  char url[1];   // n + 1 bytes
};

// The respond function's state: the request until it is answered.
struct respond_box {
  ui_request *req;
  url_block *block;
};

// Every block not yet freed, of every Lua state of the process.
std::mutex blocks_m;
url_block *blocks;

void append(ui_request *&head, ui_request *r) {
  r->next = nullptr;
  if (!head) {
    r->prev = r;
    head = r;
  } else {
    r->prev = head->prev;
    head->prev->next = r;
    head->prev = r;
  }
}

void unlink(ui_request *&head, ui_request *r) {
  if (r == head) {
    head = r->next;
    if (head) head->prev = r->prev;
  } else {
    r->prev->next = r->next;
    if (r->next)
      r->next->prev = r->prev;
    else
      head->prev = r->prev;
  }
  r->next = r->prev = nullptr;
}

// Hands the answer (or NULL) to the waiting SDK thread, which then owns and frees r.
void answer(ui_request *r, char *text) {
  uv_mutex_lock(&r->lock);
  r->answer = text;
  r->done = 1;
  uv_cond_signal(&r->cond);
  uv_mutex_unlock(&r->lock);
}

// Under the block's lock: no more requests, every one still held answered with nothing.
qm::Wakeup *close_block(url_block *b) {
  qm::Wakeup *w = b->wakeup;
  b->wakeup = nullptr;
  b->closed = 1;
  while (ui_request *r = b->queue) {
    unlink(b->queue, r);
    answer(r, nullptr);
  }
  while (ui_request *r = b->handed) {
    unlink(b->handed, r);
    r->box->req = nullptr;
    r->box = nullptr;
    answer(r, nullptr);
  }
  return w;
}

void free_block(url_block *b) {
  {
    std::lock_guard<std::mutex> g(blocks_m);
    for (url_block **p = &blocks; *p; p = &(*p)->next_all) {
      if (*p == b) {
        *p = b->next_all;
        break;
      }
    }
  }
  uv_mutex_destroy(&b->lock);
  free(b);
}

// SDK thread: queue the request, wake the loop, wait until it is answered.
char *ui_url_listener_cb(const char *text, int flag, void *context) {
  auto *b = static_cast<url_block *>(context);
  if (!b) return nullptr;
  size_t len = text ? strlen(text) : 0;
  auto *r = static_cast<ui_request *>(calloc(1, sizeof(ui_request) + len));
  if (!r) return nullptr;
  if (len) memcpy(r->text, text, len);
  r->len = static_cast<int>(len);
  r->flag = flag;
  uv_mutex_init(&r->lock);
  uv_cond_init(&r->cond);
  uv_mutex_lock(&b->lock);
  if (b->closed || !b->wakeup) {
    uv_mutex_unlock(&b->lock);
    r->done = 1;
  } else {
    append(b->queue, r);
    // The request's lock is taken before the wake-up: the answer cannot come before the wait.
    uv_mutex_lock(&r->lock);
    uv_async_send(&b->wakeup->async);
    uv_mutex_unlock(&b->lock);
    while (!r->done) uv_cond_wait(&r->cond, &r->lock);
    uv_mutex_unlock(&r->lock);
  }
  char *a = r->answer;
  uv_cond_destroy(&r->cond);
  uv_mutex_destroy(&r->lock);
  free(r);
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
  {
    qm::Lock g(box->block->lock);
    unlink(box->block->handed, r);
  }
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
  if (!qm::is_handle(L, 1, respond_mt)) return 0;
  respond_with(box_of(L, 1), nullptr);
  return 0;
}

// Runs the handler (box, fn, text, flag, respond); an error answers the request with
// nothing, if the handler had not answered, before it goes on to the host's policy.
int call_handler(lua_State *L) {
  if (lua_pcall(L, 3, 0, 0) == 0) return 0;
  respond_with(box_of(L, 1), nullptr);
  return lua_error(L);
}

// Loop thread: hand the queued requests to the handler, one at a time.
void ui_url_listener_async_cb(uv_async_t *a) {
  qm::Wakeup *w = qm::wakeup_of(a);
  lua_State *L = w->L;
  // Each turn starts again from the wake-up: a handler may have finalised the listener.
  while (auto *b = static_cast<url_block *>(a->data)) {
    ui_request *r;
    {
      qm::Lock g(b->lock);
      r = b->queue;
      if (!r) return;
      unlink(b->queue, r);
      append(b->handed, r);
    }
    lua_pushcfunction(L, call_handler);
    auto *box = static_cast<respond_box *>(lua_newuserdata(L, sizeof(respond_box)));
    box->req = r;
    box->block = b;
    r->box = box;
    if (luaL_newmetatable(L, respond_mt)) {
      lua_pushstring(L, respond_mt);
      lua_setfield(L, -2, "__name");
      lua_pushcfunction(L, ui_url_respond_free);
      lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    qm::push_ref(L, b->ref);
    lua_pushlstring(L, r->text, static_cast<size_t>(r->len));
    lua_pushboolean(L, r->flag != 0);
    lua_pushvalue(L, -4);
    lua_pushcclosure(L, ui_url_listener_response_cb, 1);
    qm::call_lua(w, 5);
  }
}

void deregister_url(ui_url_listener *h) {
  if (h->type == 0)
    qm_ui_deregister_get_callback(h->url);
  else
    qm_ui_deregister_json_callback(h->url);
}

int ui_url_listener_free(lua_State *L) {
  if (!qm::is_handle(L, 1, listener_mt)) return 0;
  auto *h = static_cast<ui_url_listener *>(lua_touserdata(L, 1));
  url_block *b = h->block;
  if (!b) return 0;
  h->block = nullptr;
  if (h->registered) {
    deregister_url(h);
    h->registered = 0;
  }
  qm::Wakeup *w;
  {
    qm::Lock g(b->lock);
    w = b->wakeup;
    b->wakeup = nullptr;
    b->closed = 1;
    // Requests not yet handed to Lua are answered now; those handed out keep their respond.
    while (ui_request *r = b->queue) {
      unlink(b->queue, r);
      answer(r, nullptr);
    }
  }
  if (w) qm::close_wakeup(w);
  qm::unref(L, b->ref);
  if (b->after_deinit)
    free_block(b);
  else
    b->released = 1;
  return 0;
}

int qm_ui_register_callback(lua_State *L, int type) {
  size_t n;
  const char *url = luaL_checklstring(L, 1, &n);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  int ref = qm::ref_function(L, 2);
  lua_pushnil(L);
  auto *h = static_cast<ui_url_listener *>(lua_newuserdata(L, sizeof(ui_url_listener) + n));
  memset(static_cast<void *>(h), 0, sizeof(ui_url_listener) + n);
  if (luaL_newmetatable(L, listener_mt)) {
    lua_pushstring(L, listener_mt);
    lua_setfield(L, -2, "__name");
    lua_pushcfunction(L, ui_url_listener_free);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  auto *b = static_cast<url_block *>(calloc(1, sizeof(url_block)));
  if (!b) {
    qm::unref(L, ref);
    return luaL_error(L, "not enough memory");
  }
  uv_mutex_init(&b->lock);
  b->wakeup = qm::open_wakeup(L, b, ui_url_listener_async_cb);
  if (!b->wakeup) {
    uv_mutex_destroy(&b->lock);
    free(b);
    qm::unref(L, ref);
    return luaL_error(L, "not enough memory");
  }
  b->ref = ref;
  b->L = luv_state(L);
  {
    std::lock_guard<std::mutex> g(blocks_m);
    b->next_all = blocks;
    blocks = b;
  }
  h->block = b;
  h->type = type;
  memcpy(h->url, url, n);
  int status = type == 0 ? qm_ui_register_get_callback(h->url, ui_url_listener_cb, b)
                         : qm_ui_register_json_callback(h->url, ui_url_listener_cb, b);
  if (status == 0) {
    h->registered = 1;
    return 2;
  }
  // Refused: nothing will come, so the handle waiting for the collector holds no loop open.
  uv_unref(reinterpret_cast<uv_handle_t *>(&b->wakeup->async));
  lua_settop(L, -3);
  return push_qm_status(L, status);
}

int _qm_ui_register_get_callback(lua_State *L) { return qm_ui_register_callback(L, 0); }
int _qm_ui_register_json_callback(lua_State *L) { return qm_ui_register_callback(L, 1); }

int _qm_ui_deregister_callback(lua_State *L) {
  auto *h = static_cast<ui_url_listener *>(luaL_checkudata(L, 1, listener_mt));
  if (!h->registered) return 0;
  if (h->type != 0 && h->type != 1) return luaL_error(L, "incorrect ui listener type");
  deregister_url(h);
  h->registered = 0;
  // Requests already queued are still handed to Lua; none will follow.
  if (h->block && h->block->wakeup)
    uv_unref(reinterpret_cast<uv_handle_t *>(&h->block->wakeup->async));
  return 0;
}

int _qm_ui_register_page(lua_State *L) {
  const char *a = luaL_checklstring(L, 1, nullptr);
  const char *b = luaL_checklstring(L, 2, nullptr);
  return push_qm_status(L, qm_ui_register_page(a, b));
}

int _qm_ui_deregister_page(lua_State *L) {
  const char *a = luaL_checklstring(L, 1, nullptr);
  return push_qm_status(L, qm_ui_deregister_page(a));
}

// ---- session events: module-wide queue, drained whole ----

struct session_event {
  int session;
  int kind;
};

// Stopped values from the start, never reset by a later open: a second open of the module
// must not wipe a bridge that runs.
qm::SharedQueue<session_event> session_q;
int session_ref = LUA_NOREF;
lua_State *session_owner;  // the main state whose function session_ref is

void _qm_session_cb(int session, int kind) { session_q.push(session_event{session, kind}); }

void _qm_session_dequeue(uv_async_t *a) {
  static const char *const names[] = {"SESSION_ADD", "SESSION_DEL", "SESSION_PURGE"};
  session_q.drain(a, [](qm::Wakeup *w, const session_event &e) {
    if (session_ref == LUA_NOREF) return;
    lua_State *L = w->L;
    qm::push_ref(L, session_ref);
    lua_pushinteger(L, e.session);
    if (e.kind >= 0 && e.kind <= 2)
      lua_pushstring(L, names[e.kind]);
    else
      lua_pushnil(L);
    qm::call_lua(w, 2);
  });
}

void stop_sessions(lua_State *L) {
  if (session_ref == LUA_NOREF || session_owner != luv_state(L)) return;
  // Not under the queue's lock: the deregistration waits for a call in progress, which
  // takes that lock; a call that ends after it finds the queue closed and drops its event.
  qm_ui_deregister_session_callback();
  session_q.close([](session_event &) {});
  qm::unref(L, session_ref);
  session_owner = nullptr;
}

int _qm_ui_register_session_callback(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  if (session_ref != LUA_NOREF) {
    // The bridge is one per process; another Lua state's is not this one's to swap.
    if (session_owner != luv_state(L)) return push_qm_status(L, QM_STATUS_RESOURCE_BUSY);
    int ref = qm::ref_function(L, 1);
    qm::unref(L, session_ref);
    session_ref = ref;
    return 0;
  }
  int ref = qm::ref_function(L, 1);
  if (!session_q.open(L, _qm_session_dequeue)) {
    qm::unref(L, ref);
    return luaL_error(L, "not enough memory");
  }
  session_ref = ref;
  session_owner = luv_state(L);
  int status = qm_ui_register_session_callback(_qm_session_cb);
  if (status != 0) {
    session_q.close([](session_event &) {});
    qm::unref(L, session_ref);
    session_owner = nullptr;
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

void qmlib_ui_init(lua_State *L) { qmlib_add_subtable(L, "ui", R, 7); }

// Teardown, before qm_deinit: the session bridge stops, and every listener of this state
// closes, answering with nothing each request it holds, queued or handed out.
void qmlib_ui_free(lua_State *L) {
  stop_sessions(L);
  lua_State *main = luv_state(L);
  std::lock_guard<std::mutex> g(blocks_m);
  for (url_block *b = blocks; b; b = b->next_all) {
    if (b->L != main) continue;
    qm::Wakeup *w;
    {
      qm::Lock lg(b->lock);
      w = close_block(b);
    }
    if (w) qm::close_wakeup(w);
  }
}

// Teardown, after qm_deinit: blocks whose handles are gone are freed; the others go with
// their handles.
void qmlib_ui_after_deinit(lua_State *L) {
  lua_State *main = luv_state(L);
  url_block *gone = nullptr;
  {
    std::lock_guard<std::mutex> g(blocks_m);
    for (url_block **p = &blocks; *p;) {
      url_block *b = *p;
      if (b->L == main && b->released) {
        *p = b->next_all;
        b->next_all = gone;
        gone = b;
      } else {
        if (b->L == main) b->after_deinit = 1;
        p = &b->next_all;
      }
    }
  }
  while (url_block *b = gone) {
    gone = b->next_all;
    uv_mutex_destroy(&b->lock);
    free(b);
  }
}
