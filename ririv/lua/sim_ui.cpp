// sim.configure{ ui = { port, user, password, session_idle_ms } }, sim.ui_port(),
// sim.ui_request(url, text, flag [, kind]), sim.ui_waiting() and sim.emit("session", s, kind)
#include "sim_lua.hpp"
#include "sim_control.hpp"

#include <new>

namespace simlua {
namespace {

constexpr const char *request_mt = "ririv_sim.ui_request";

struct RequestBox {
  std::shared_ptr<sim::UiOutcome> out;
};

void configure_ui(lua_State *L, int idx) {
  check_type(L, idx, LUA_TTABLE);
  sim::UiSettings s = ctl::ui_settings();
  long long port = opt_int(L, idx, "port", s.port);
  if (port < 0 || port > 65535) fail("configure: ui port must be 0 to 65535");
  long long idle = opt_int(L, idx, "session_idle_ms", s.session_idle_ms);
  if (idle <= 0) fail("configure: ui session_idle_ms must be positive");
  std::string user = opt_string(L, idx, "user", s.user);
  std::string password = opt_string(L, idx, "password", s.password);
  s.port = static_cast<int>(port);
  s.session_idle_ms = idle;
  s.user = std::move(user);
  s.password = std::move(password);
  ctl::ui_configure(s);
}

int l_ui_port(lua_State *L) {
  int port = ctl::ui_port();
  if (port < 0) return luaL_error(L, "the web UI cannot listen on its port");
  lua_pushinteger(L, port);
  return 1;
}

int l_ui_waiting(lua_State *L) {
  lua_pushinteger(L, ctl::ui_waiting());
  return 1;
}

RequestBox *check_request(lua_State *L) {
  auto *b = static_cast<RequestBox *>(luaL_checkudata(L, 1, request_mt));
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
    std::lock_guard<std::mutex> g(b->out->m);
    answered = b->out->answered;
    answer = b->out->answer;
  }
  if (!answered) return 0;
  lua_pushlstring(L, answer.data(), answer.size());
  return 1;
}

int l_request_gc(lua_State *L) {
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
  if (lua_type(L, 3) == LUA_TNUMBER) flag = static_cast<int>(lua_tointeger(L, 3));
  int kind = check_option(L, 4, "get", kinds);
  auto *b = static_cast<RequestBox *>(lua_newuserdata(L, sizeof(RequestBox)));
  new (b) RequestBox{};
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
  b->out = ctl::ui_request(kind, std::string(url, url_len), std::string(text, text_len), flag);
  return 1;
}

// emit("session", session, kind): raw kinds too, so that unknown ones can be reported.
int emit_session(lua_State *L) {
  int session = static_cast<int>(luaL_checkinteger(L, 2));
  int kind = static_cast<int>(luaL_checkinteger(L, 3));
  ctl::run_on_sdk_thread([&] { ctl::ui_report_session(session, kind); });
  return 0;
}

Configure ui("ui", configure_ui);
Emit session("session", emit_session);
Function port("ui_port", l_ui_port);
Function request("ui_request", l_ui_request);
Function waiting("ui_waiting", l_ui_waiting);

}  // namespace
}  // namespace simlua
