// sim.configure{ ui = { port, user, password, session_idle_ms, limits... } }, sim.ui_port(),
// sim.ui_request(url, text, flag [, kind]), sim.ui_waiting(), sim.ui_stats(), sim.ui_sessions(),
// sim.ui_open_session(), sim.ui_close_session(n) and
// sim.emit("session", s, kind)
#include "sim_lua.hpp"
#include "sim_control.hpp"

#include <cstdint>
#include <new>

namespace simlua {
namespace {

// Lets scripts configure the simulated web UI, send it requests and look at or change its
// sessions. l_ui_request returns a userdata whose RequestBox shares the outcome with the side that
// serves the request; the script then polls it through done() and answer(), which read under the
// outcome's mutex. Session changes and events run through ctl::run_on_sdk_thread instead of
// directly on the Lua thread.
constexpr const char *request_mt = "ririv_sim.ui_request";

// Lives in memory that Lua owns and frees without running a destructor, so l_request_gc must give
// up the share. Until then the outcome outlives the serving side's own use of it.
struct RequestBox {
  std::shared_ptr<sim::UiOutcome> out;
};

void configure_ui(lua_State *L, int idx) {
  check_type(L, idx, LUA_TTABLE);
  // Everything below edits this copy, and ctl::ui_configure receives it only at the end. A field
  // refused halfway therefore leaves the running settings untouched.
  sim::UiSettings s = ctl::ui_settings();
  long long port = opt_int(L, idx, "port", s.port);
  if (port < 0 || port > 65535) fail("configure: ui port must be 0 to 65535");
  long long idle = opt_int(L, idx, "session_idle_ms", s.session_idle_ms);
  if (idle <= 0) fail("configure: ui session_idle_ms must be positive");
  std::string user = opt_string(L, idx, "user", s.user);
  std::string password = opt_string(L, idx, "password", s.password);
  struct Limit {
    const char *key;
    // Points into the copy s, so one loop can take the current value as the default and write the
    // new one back.
    long long *value;
    long long min, max;
  };
  // Each bounded so that what it sizes fits the target's 32-bit address space.
  const Limit limits[] = {
      {"connections", &s.connections, 1, 1000000},
      {"head_bytes", &s.head_bytes, 256, 1 << 20},
      {"head_lines", &s.head_lines, 1, 10000},
      {"head_ms", &s.head_ms, 1, 3600000},
      {"body_bytes", &s.body_bytes, 0, 1 << 30},
      {"waiting", &s.waiting, 1, 100000},
      {"keep_alive_ms", &s.keep_alive_ms, 1, 86400000},
      {"stack_kb", &s.stack_kb, 16, static_cast<long long>(SIZE_MAX / 1024)},
      {"sessions", &s.sessions, 1, 100000},
      {"login_tries", &s.login_tries, 1, 1000000},
      {"login_delay_ms", &s.login_delay_ms, 1, 300000},
  };
  for (const Limit &l : limits) {
    long long v = opt_int(L, idx, l.key, *l.value);
    // Both bounds are allowed: head_bytes = 256 passes and 255 fails.
    if (v < l.min || v > l.max) fail("configure: ui %s must be %lld to %lld", l.key, l.min, l.max);
    *l.value = v;
  }
  lua_getfield(L, idx, "hosts");
  if (!lua_isnil(L, -1)) {
    check_type(L, -1, LUA_TTABLE);
    std::vector<std::string> hosts;
    // Reads up to the first nil, so { "a", nil, "b" } gives only "a". An empty table gives an
    // empty list, while an absent hosts key keeps the old one.
    for (int i = 1;; i++) {
      lua_rawgeti(L, -1, i);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      // The strict type test comes first because lua_tostring would accept a number and turn the
      // stack value into a string.
      if (lua_type(L, -1) != LUA_TSTRING) fail("configure: ui hosts must be a list of names");
      hosts.emplace_back(lua_tostring(L, -1));
      lua_pop(L, 1);
    }
    s.hosts = std::move(hosts);
  }
  lua_pop(L, 1);
  s.port = static_cast<int>(port);
  s.session_idle_ms = idle;
  s.user = std::move(user);
  s.password = std::move(password);
  ctl::ui_configure(s);
}

int l_ui_port(lua_State *L) {
  int port = ctl::ui_port();
  // A negative port means there is no listener, and it is raised as a Lua error instead of being
  // returned.
  if (port < 0) return luaL_error(L, "the web UI cannot listen on its port");
  lua_pushinteger(L, port);
  return 1;
}

int l_ui_waiting(lua_State *L) {
  lua_pushinteger(L, ctl::ui_waiting());
  return 1;
}

int l_ui_stats(lua_State *L) {
  sim::UiStats st = ctl::ui_stats();
  lua_createtable(L, 0, 6);
  const std::pair<const char *, long long> fields[] = {
      {"login_failed", st.login_failed},
      {"login_throttled", st.login_throttled},
      {"busy", st.busy},
      {"thread_failures", st.thread_failures},
      {"connections", st.connections},
      {"threads", st.threads},
  };
  for (auto &[k, v] : fields) {
    // A Lua number holds these counts exactly up to 2^53, whatever the width of lua_Integer.
    lua_pushnumber(L, static_cast<lua_Number>(v));
    lua_setfield(L, -2, k);
  }
  return 1;
}

RequestBox *check_request(lua_State *L) {
  auto *b = static_cast<RequestBox *>(luaL_checkudata(L, 1, request_mt));
  // The pointer is empty once the finaliser has run; this test keeps done() and answer() from
  // dereferencing it.
  if (!b->out) luaL_error(L, "the request object was finalised");
  return b;
}

int l_request_done(lua_State *L) {
  auto *b = check_request(L);
  std::lock_guard<std::mutex> g(b->out->m);
  lua_pushboolean(L, b->out->done);
  return 1;
}

int l_request_answer(lua_State *L) {
  auto *b = check_request(L);
  std::string answer;
  bool answered;
  {
    // Both fields are copied under one lock so that they belong together, and the lock is gone
    // before Lua allocates the string.
    std::lock_guard<std::mutex> g(b->out->m);
    answered = b->out->answered;
    answer = b->out->answer;
  }
  // No answer returns no value, which a script can tell from an answer that is an empty string.
  if (!answered) return 0;
  lua_pushlstring(L, answer.data(), answer.size());
  return 1;
}

int l_request_gc(lua_State *L) {
  // A foreign argument is ignored without an error. The metatable is compared by hand because only
  // a real RequestBox may be cast and reset; a second call on the same box finds an empty pointer
  // and does nothing.
  if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return 0;
  luaL_getmetatable(L, request_mt);
  bool ours = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  // An empty pointer owns nothing, so the box needs no destructor after this.
  if (ours) static_cast<RequestBox *>(lua_touserdata(L, 1))->out.reset();
  return 0;
}

// ui_request(url, text, flag [, kind]): one request served on a thread of the SDK's own,
// as a server thread serves it; returns at once.
int l_ui_request(lua_State *L) {
  static const char *const kinds[] = {"get", "json", nullptr};
  size_t url_len, text_len;
  const char *url = luaL_checklstring(L, 1, &url_len);
  const char *text = luaL_optlstring(L, 2, "", &text_len);
  int flag = lua_toboolean(L, 3);
  // A number replaces the truth value, since 0 is true in Lua: true gives 1, false or nil gives 0,
  // and 0 stays 0.
  if (lua_type(L, 3) == LUA_TNUMBER) flag = static_cast<int>(lua_tointeger(L, 3));
  int kind = check_option(L, 4, "get", kinds);
  auto *b = static_cast<RequestBox *>(lua_newuserdata(L, sizeof(RequestBox)));
  // The box must be constructed before its metatable is set, or the finaliser could reset a
  // pointer made of uninitialised memory.
  new (b) RequestBox{};
  // Fills the metatable only on the first request in a Lua state; later calls just push the
  // existing one.
  if (luaL_newmetatable(L, request_mt)) {
    lua_pushcfunction(L, l_request_gc);
    lua_setfield(L, -2, "__gc");
    lua_newtable(L);
    lua_pushcfunction(L, l_request_done);
    lua_setfield(L, -2, "done");
    lua_pushcfunction(L, l_request_answer);
    lua_setfield(L, -2, "answer");
    lua_setfield(L, -2, "__index");
  }
  lua_setmetatable(L, -2);
  // The request gets its own copies of url and text, because Lua may collect its strings while
  // another thread still works. Lengths are passed, so zero bytes survive.
  b->out = ctl::ui_request(kind, std::string(url, url_len), std::string(text, text_len), flag);
  return 1;
}

// emit("session", session, kind): raw kinds too, so that unknown ones can be reported.
int emit_session(lua_State *L) {
  // Argument 1 is the event's name, so the session is argument 2.
  int session = static_cast<int>(luaL_checkinteger(L, 2));
  int kind = static_cast<int>(luaL_checkinteger(L, 3));
  ctl::run_on_sdk_thread([&] { ctl::ui_report_session(session, kind); });
  return 0;
}

// ui_sessions(): { { session, user, idle_ms }, ... }, oldest number first.
int l_ui_sessions(lua_State *L) {
  push_ui_sessions(L);
  return 1;
}

// ui_open_session(): the new session's number, as a log-in by the configured user gives.
int l_ui_open_session(lua_State *L) {
  int id = 0;
  // id is written through a reference and read on the next line, so this relies on the call
  // waiting for the lambda to finish. l_ui_close_session depends on the same.
  ctl::run_on_sdk_thread([&] { id = ctl::ui_open_session(); });
  lua_pushinteger(L, id);
  return 1;
}

// ui_close_session(n): true when session n was open and is now closed.
int l_ui_close_session(lua_State *L) {
  int session = static_cast<int>(check_number(L, 1));
  bool closed = false;
  ctl::run_on_sdk_thread([&] { closed = ctl::ui_close_session(session); });
  lua_pushboolean(L, closed);
  return 1;
}

Configure ui("ui", configure_ui);
Emit session("session", emit_session);
Function port("ui_port", l_ui_port);
Function request("ui_request", l_ui_request);
Function waiting("ui_waiting", l_ui_waiting);
Function stats("ui_stats", l_ui_stats);
Function sessions("ui_sessions", l_ui_sessions);
Function open_session("ui_open_session", l_ui_open_session);
Function close_session("ui_close_session", l_ui_close_session);

}  // namespace

// Copied first, pushed after: a Lua error (out of memory) must leave no lock held.
void push_ui_sessions(lua_State *L) {
  std::vector<sim::UiSessionInfo> list = ctl::ui_sessions();
  lua_createtable(L, static_cast<int>(list.size()), 0);
  int i = 0;
  for (auto &e : list) {
    lua_createtable(L, 0, 3);
    lua_pushinteger(L, e.session);
    lua_setfield(L, -2, "session");
    // A session without a user name has no user key, so scripts see nil.
    if (!e.user.empty()) {
      lua_pushlstring(L, e.user.data(), e.user.size());
      lua_setfield(L, -2, "user");
    }
    lua_pushnumber(L, static_cast<lua_Number>(e.idle_ms));
    lua_setfield(L, -2, "idle_ms");
    lua_rawseti(L, -2, ++i);
  }
}

}  // namespace simlua
