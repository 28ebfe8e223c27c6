// URL handlers whose errors reach the host's policy, and a Lua state closed with requests
// still held: no serving thread is left waiting.
#include "host.hpp"
#include "ui_state.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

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

// A host with the module open (closing its state runs the module's own teardown).
struct UiHost : Host {
  UiHost() : Host(true) {}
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

TEST(UiHandler, AnErrorReachesThePolicyWithTheHandlersOwnFrames) {
  UiHost h;
  h.run(R"(
    function deep_check(text) error("bad input " .. text) end
    _, l = sdk.ui.registerGetCallback("/deep", function(text, flag, respond)
      deep_check(text)
    end))");
  Served s("/deep", "x");
  ASSERT_TRUE(h.run_until([&] { return !h.errors.empty(); }));
  ASSERT_TRUE(spin_until([&] { return s.done.load(); }));
  EXPECT_FALSE(s.answered);
  const std::string &e = h.errors[0];
  EXPECT_NE(std::string::npos, e.find("bad input x")) << e;
  EXPECT_NE(std::string::npos, e.find("stack traceback:")) << e;
  EXPECT_NE(std::string::npos, e.find("in function 'deep_check'")) << e;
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
