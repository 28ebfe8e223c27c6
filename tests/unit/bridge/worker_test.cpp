// Worker requests, through a test-only area: echo(text, status [, fn]) and
// echo_required(text, status, fn) "call the SDK" on the pool with a status to return.
#include "host.hpp"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

std::atomic<int> live{0};
std::atomic<int> last_ref{LUA_NOREF};
std::thread::id pool_thread;

struct echo_req {
  sdkb::WorkHead head;
  char *text;
  int give;
  // Runs off the loop thread, so it must not touch the Lua state.
  static int work(echo_req *r) {
    pool_thread = std::this_thread::get_id();
    return r->give;
  }
  static int push(lua_State *L, echo_req *r) {
    lua_pushstring(L, r->text);
    return 1;
  }
  static void release(echo_req *r) {
    free(r->text);
    live--;
  }
};

int echo_common(lua_State *L, const char *report) {
  const char *text = luaL_checkstring(L, 1);
  int give = static_cast<int>(luaL_checkinteger(L, 2));
  auto *r = sdkb::new_request<echo_req>(L, 3);
  r->text = strdup(text);
  r->give = give;
  live++;
  last_ref = r->head.ref;
  return sdkb::queue_request(L, r, report);
}

int echo(lua_State *L) {
  if (lua_type(L, 3) == LUA_TFUNCTION) return echo_common(L, sdkb::optional_fn);
  const char *text = luaL_checkstring(L, 1);
  int n = push_qm_status(L, static_cast<int>(luaL_checkinteger(L, 2)));
  if (n == 2) return 2;
  lua_pushstring(L, text);
  return 2;
}

int echo_required(lua_State *L) {
  luaL_checkstring(L, 1);
  luaL_checkinteger(L, 2);
  luaL_checktype(L, 3, LUA_TFUNCTION);
  return echo_common(L, sdkb::required_fn);
}

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    live = 0;
    lua_register(h.L, "echo", echo);
    lua_register(h.L, "echo_required", echo_required);
  }
  // True when the last request's reference no longer reaches a function.
  bool ref_released() {
    lua_rawgeti(h.L, LUA_GLOBALSINDEX, last_ref);
    // A slot given back with luaL_unref may hold a free-list number, so checking for nil would not
    // do.
    bool gone = lua_type(h.L, -1) != LUA_TFUNCTION;
    lua_pop(h.L, 1);
    return gone;
  }
  Host h;
};

TEST_F(Worker, WithoutFunctionReturnsDirectly) {
  h.run(
      "a, b = echo('x', 0); c, d = echo('x', 2); c = tostring(c); n = select('#', echo('x', 0, "
      "'notfn'))");
  EXPECT_EQ(h.global_str("a"), "<nil>");
  EXPECT_EQ(h.global_str("b"), "x");
  EXPECT_EQ(h.global_str("c"), "true");
  EXPECT_EQ(h.global_str("d"), "QM_STATUS_RESOURCE_BUSY");
  EXPECT_EQ(h.global_int("n"), 2);
  EXPECT_EQ(live, 0);
}

TEST_F(Worker, FunctionGetsStatusThenValuesOnPoolResult) {
  h.run(R"(
    got = {}
    nres = select('#', echo('hello', 0, function(...) got[#got+1] = {n = select('#', ...), ...} end))
    echo('hello', 4, function(...) got[#got+1] = {n = select('#', ...), ...} end)
  )");
  EXPECT_EQ(h.global_int("nres"), 0);
  ASSERT_TRUE(h.run_until([&] { return live == 0; }));
  EXPECT_NE(pool_thread, std::this_thread::get_id());
  // Completion order of the two is the pool's; look them up by status.
  h.run(R"(
    table.sort(got, function(x, y) return tostring(x[1]) < tostring(y[1]) end)
    ok_n, ok1, ok2 = got[1].n, tostring(got[1][1]), got[1][2]
    bad_n, bad1, bad2 = got[2].n, tostring(got[2][1]), got[2][2]
  )");
  // "nil" sorts before "true", so got[1] is the call with status 0.
  EXPECT_EQ(h.global_int("ok_n"), 2);
  EXPECT_EQ(h.global_str("ok1"), "nil");
  EXPECT_EQ(h.global_str("ok2"), "hello");
  EXPECT_EQ(h.global_int("bad_n"), 2);
  EXPECT_EQ(h.global_str("bad1"), "true");
  EXPECT_EQ(h.global_str("bad2"), "QM_STATUS_RESOURCE_UNAVAILABLE");
  EXPECT_TRUE(ref_released());
  EXPECT_TRUE(h.errors.empty());
}

TEST_F(Worker, ErrorReachesPolicyAfterCleanUp) {
  struct Case {
    const char *call;
    const char *message;
    bool traceback;  // the report carries the user's stack
  };
  const Case cases[] = {
      {"echo('x', 0, function() error('boom', 0) end)", "error cb boom", true},
      {"echo_required('x', 0, function() error('boom', 0) end)", "boom", false},
      {"echo('x', 1, function() error({}) end)", "error cb (error object is a table value)", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    h.errors.clear();
    int live_then = -1;
    bool released_then = false;
    h.at_error = [&] {
      live_then = live;
      released_then = ref_released();
    };
    h.run(c.call);
    ASSERT_TRUE(h.run_until([&] { return !h.errors.empty(); }));
    if (c.traceback) {
      std::string expect = std::string(c.message) + "\nstack traceback:\n";
      EXPECT_EQ(h.errors[0].substr(0, expect.size()), expect);
      EXPECT_NE(h.errors[0].find("in function <[string \"echo("), std::string::npos) << h.errors[0];
    } else {
      EXPECT_EQ(h.errors[0], c.message);
    }
    EXPECT_EQ(live_then, 0);
    EXPECT_TRUE(released_then);
    EXPECT_EQ(lua_gettop(h.L), 0);
  }
}

TEST_F(Worker, RequiredFormRaisesBeforeQueueing) {
  EXPECT_NE(luaL_dostring(h.L, "echo_required('x', 0)"), 0);
  EXPECT_NE(std::string(lua_tostring(h.L, -1)).find("function expected"), std::string::npos);
  lua_pop(h.L, 1);
  EXPECT_EQ(live, 0);
}

TEST_F(Worker, ManyInFlightAllComplete) {
  // Each function compares the result with its own i, so a mix-up between requests keeps done
  // below 200.
  h.run(R"(
    done = 0
    for i = 1, 200 do
      echo(tostring(i), 0, function(err, v) if err == nil and v == tostring(i) then done = done + 1 end end)
    end
  )");
  ASSERT_TRUE(h.run_until([&] { return h.global_int("done") == 200; }));
  EXPECT_EQ(live, 0);
}

}  // namespace
