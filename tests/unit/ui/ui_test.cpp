// URL handlers whose errors reach the host's policy, and a Lua state closed with requests
// still held: no serving thread is left waiting.
#include "qmlib_native.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include "ui_state.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

extern "C" int luaopen_sdkbind(lua_State *L);

namespace {

// One request served on a thread of its own, as a server thread does.
struct Served {
  std::atomic<bool> done{false};
  bool answered = false;
  std::string answer;
  std::thread t;
  explicit Served(const char *url, const char *text) {
    t = std::thread([this, u = std::string(url), x = std::string(text)] {
      sim::mark_sdk_thread();
      answered = sim::ui_serve(0, u, x, 0, answer);
      done = true;
    });
  }
  ~Served() { t.join(); }
};

// A host with the module open, whose policy records errors instead of exiting; closing its
// state runs the module's own teardown.
class UiHost {
 public:
  UiHost() {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loaded");
    luaopen_luv(L);
    lua_setfield(L, -2, "luv");
    lua_pop(L, 2);
    current() = this;
    luv_context(L)->cb_pcall = policy;
    luaopen_sdkbind(L);
    lua_setglobal(L, "sdk");
  }
  ~UiHost() {
    lua_close(L);
    current() = nullptr;
  }
  void run(const char *code) {
    if (luaL_dostring(L, code) != 0) {
      ADD_FAILURE() << lua_tostring(L, -1);
      lua_pop(L, 1);
    }
  }
  // Turns the loop until pred() holds or 5 s pass.
  bool run_until(const std::function<bool()> &pred) {
    uv_loop_t *loop = luv_loop(L);
    uv_timer_t timer;
    bool expired = false;
    uv_timer_init(loop, &timer);
    timer.data = &expired;
    uv_timer_start(&timer, [](uv_timer_t *t) { *static_cast<bool *>(t->data) = true; }, 5000, 0);
    bool ok = pred();
    while (!ok && !expired) {
      uv_run(loop, UV_RUN_ONCE);
      ok = pred();
    }
    uv_close(reinterpret_cast<uv_handle_t *>(&timer), nullptr);
    uv_run(loop, UV_RUN_NOWAIT);
    return ok;
  }
  long long global_int(const char *name) {
    lua_getglobal(L, name);
    long long v = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return v;
  }

  lua_State *L;
  std::vector<std::string> errors;
  std::function<void()> at_error;  // runs when an error reaches the policy

 private:
  static UiHost *&current() {
    static UiHost *h;
    return h;
  }
  static int policy(lua_State *L, int nargs, int nresults, int) {
    int status = lua_pcall(L, nargs, nresults, 0);
    if (status == 0) return nresults;
    UiHost *h = current();
    const char *msg = lua_tostring(L, -1);
    h->errors.push_back(msg ? msg : "?");
    lua_pop(L, 1);
    if (h->at_error) h->at_error();
    return -status;
  }
};

bool spin_until(const std::function<bool()> &pred) {
  for (int i = 0; i < 50000000; i++) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(UiHandler, RaisingBeforeAnsweringAnswersNothingBeforeTheErrorReachesThePolicy) {
  UiHost h;
  h.run(R"(
    _, l = sdk.ui.registerGetCallback("/raise", function(text, flag, respond)
      calls = (calls or 0) + 1
      error("handler failed on " .. text)
    end))");
  Served s("/raise", "q=1");
  bool answered_first = false;
  h.at_error = [&] { answered_first = spin_until([&] { return s.done.load(); }); };
  // The serving thread ends on its own, which does not wake the loop: wait for it apart.
  ASSERT_TRUE(h.run_until([&] { return !h.errors.empty(); }));
  ASSERT_TRUE(spin_until([&] { return s.done.load(); }));
  EXPECT_TRUE(answered_first);
  EXPECT_FALSE(s.answered);
  ASSERT_EQ(1u, h.errors.size());
  EXPECT_NE(std::string::npos, h.errors[0].find("handler failed on q=1")) << h.errors[0];
  EXPECT_EQ(0, sim::ui_waiting());
  EXPECT_EQ(1, h.global_int("calls"));
}

TEST(UiHandler, RaisingAfterAnsweringKeepsTheAnswer) {
  UiHost h;
  h.run(R"(
    _, l = sdk.ui.registerGetCallback("/late-raise", function(text, flag, respond)
      respond("answered " .. text)
      respond("again")
      error("after the answer")
    end))");
  Served s("/late-raise", "a");
  ASSERT_TRUE(h.run_until([&] { return !h.errors.empty(); }));
  ASSERT_TRUE(spin_until([&] { return s.done.load(); }));
  EXPECT_TRUE(s.answered);
  EXPECT_EQ("answered a", s.answer);
  EXPECT_NE(std::string::npos, h.errors[0].find("after the answer"));
  EXPECT_EQ(0, sim::ui_waiting());
}

TEST(UiTeardown, ClosingTheStateAnswersQueuedAndHandedOutRequests) {
  std::unique_ptr<Served> handed, queued[2];
  {
    UiHost h;
    h.run(R"(
      kept = {}
      _, l = sdk.ui.registerGetCallback("/held", function(text, flag, respond)
        kept[#kept + 1] = respond
        count = #kept
      end))");
    handed = std::make_unique<Served>("/held", "1");
    ASSERT_TRUE(h.run_until([&] { return h.global_int("count") == 1; }));
    // The loop does not turn again: these two stay in the listener's queue.
    queued[0] = std::make_unique<Served>("/held", "2");
    queued[1] = std::make_unique<Served>("/held", "3");
    ASSERT_TRUE(spin_until([] { return sim::ui_waiting() == 3; }));
  }
  // The state closed: every thread has its (empty) answer and none waits.
  for (auto *s : {handed.get(), queued[0].get(), queued[1].get()}) {
    ASSERT_TRUE(spin_until([&] { return s->done.load(); }));
    EXPECT_FALSE(s->answered);
  }
  EXPECT_EQ(0, sim::ui_waiting());
}

}  // namespace
