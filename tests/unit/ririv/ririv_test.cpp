// The simulated SDK's own rules: journal and faults, and when callbacks may run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "system_state.hpp"
#include "time_state.hpp"

#include <unistd.h>

namespace {

TEST(Faults, CountedAndStanding) {
  ririv_sim_reset();
  ririv_sim_fail("qm_reset_peripherals", QM_STATUS_RESOURCE_BUSY, 2);
  EXPECT_EQ(qm_reset_peripherals(), QM_STATUS_RESOURCE_BUSY);
  EXPECT_EQ(qm_reset_peripherals(), QM_STATUS_RESOURCE_BUSY);
  EXPECT_EQ(qm_reset_peripherals(), QM_STATUS_OK);

  ririv_sim_fail("qm_reset_peripherals", -7, -1);
  for (int i = 0; i < 5; i++) EXPECT_EQ(qm_reset_peripherals(), -7);
  ririv_sim_fail_clear("qm_reset_peripherals");
  EXPECT_EQ(qm_reset_peripherals(), QM_STATUS_OK);

  ririv_sim_fail("qm_reset_peripherals", 1, -1);
  ririv_sim_reset();
  EXPECT_EQ(qm_reset_peripherals(), QM_STATUS_OK);
}

TEST(Journal, RecordsDataArgumentsInOrder) {
  ririv_sim_reset();
  qm_reset_system(7, "ops");
  char *serial = nullptr;
  ASSERT_EQ(qm_get_serial_number(&serial), 0);
  free(serial);
  auto calls = sim::calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "qm_reset_system");
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(calls[0].args[0].i, 7);
  EXPECT_EQ(calls[0].args[1].s, "ops");
  EXPECT_TRUE(calls[1].args.empty());
  EXPECT_STREQ(ririv_sim_call_name(1), "qm_get_serial_number");
  EXPECT_EQ(ririv_sim_call_name(2), nullptr);
  ririv_sim_clear_calls();
  EXPECT_EQ(ririv_sim_call_count(), 0u);
}

// The file journal is opened on first use, so the calls run in a freshly started copy of
// this program (a "threadsafe" death test re-executes it).
TEST(Journal, FileLinesQuoteStringsAndHideSecrets) {
  // The re-executed copy inherits the path through the environment.
  std::string path;
  if (const char *inherited = getenv("RIRIV_SIM_JOURNAL")) {
    path = inherited;
  } else {
    char tmpl[] = "/tmp/ririv-journal-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
    setenv("RIRIV_SIM_JOURNAL", tmpl, 1);
  }
  // An emulated run cannot re-execute an ARM program; there CTest runs each test in a
  // process of its own, and a forked copy that has not used the journal yet does as well.
  GTEST_FLAG_SET(death_test_style, getenv("GW_EMULATOR") ? "fast" : "threadsafe");
  EXPECT_EXIT(
      {
        qm_slot slot{};
        slot.type = 1;
        sim::put(slot.version, "1.0");
        sim::enter("qm_example", {sim::I(-3), sim::S("say \"hi\"\n"), sim::B(true), sim::S(nullptr),
                                  sim::Secret(sim::S("hunter2")), sim::Rec(slot),
                                  sim::List({sim::I(1), sim::I(2)})});
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("RIRIV_SIM_JOURNAL");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path.c_str());
  EXPECT_EQ(text.str(),
            "qm_example -3 \"say \\\"hi\\\"\\x0a\" true nil \"***\" "
            "{type=1,active=false,size=0,version=\"1.0\",uid=\"\"} {1,2}\n");
}

using Cb = void (*)(int, void *);

TEST(Registry, FiresInOrderWithSelector) {
  sim::Registry<Cb> reg;
  static std::vector<int> seen;
  seen.clear();
  Cb cb = [](int v, void *ctx) {
    seen.push_back(v * 10 + static_cast<int>(reinterpret_cast<intptr_t>(ctx)));
  };
  EXPECT_EQ(reg.add(cb, reinterpret_cast<void *>(1), "a"), 0);
  EXPECT_EQ(reg.add(cb, reinterpret_cast<void *>(2), "b"), 0);
  EXPECT_EQ(reg.add(cb, reinterpret_cast<void *>(3), "a"), 0);
  EXPECT_EQ(reg.add(cb, reinterpret_cast<void *>(1), "a"), QM_STATUS_RESOURCE_BUSY);
  reg.fire_if([](const auto &e) { return e.sel == "a"; }, [](auto &e) { e.fn(5, e.ctx); });
  EXPECT_EQ(seen, (std::vector<int>{51, 53}));
  EXPECT_EQ(reg.remove(cb, reinterpret_cast<void *>(9), "a"), QM_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(reg.remove(cb, reinterpret_cast<void *>(1), "a"), 0);
  reg.fire([](auto &e) { e.fn(6, e.ctx); });
  EXPECT_EQ(seen, (std::vector<int>{51, 53, 62, 63}));
}

// remove() returns only once a running call has left, and no call starts after it.
TEST(Registry, RemoveWaitsForRunningCallAndStopsNewOnes) {
  sim::Registry<Cb> reg;
  static std::atomic<int> inside{0}, calls{0};
  static std::atomic<bool> release{false};
  inside = 0;
  calls = 0;
  release = false;
  Cb cb = [](int, void *) {
    calls++;
    inside++;
    while (!release) std::this_thread::yield();
    inside--;
  };
  reg.add(cb, nullptr);
  std::thread sdk([&] { reg.fire([](auto &e) { e.fn(0, e.ctx); }); });
  while (inside == 0) std::this_thread::yield();
  std::atomic<bool> removed{false};
  std::thread loop([&] {
    reg.remove(cb, nullptr);
    removed = true;
    EXPECT_EQ(inside.load(), 0);
  });
  for (int i = 0; i < 1000; i++) std::this_thread::yield();
  EXPECT_FALSE(removed.load());
  release = true;
  loop.join();
  sdk.join();
  EXPECT_TRUE(removed.load());
  reg.fire([](auto &e) { e.fn(0, e.ctx); });
  EXPECT_EQ(calls.load(), 1);
}

// A callback may deregister itself; and a registry for callbacks that block on their
// caller never waits.
TEST(Registry, NeverWaitsOnItselfOrWhenToldNotTo) {
  sim::Registry<Cb> reg;
  struct Self {
    static void cb(int, void *ctx) {
      EXPECT_EQ(static_cast<sim::Registry<Cb> *>(ctx)->remove(cb, ctx), 0);
    }
  };
  reg.add(Self::cb, &reg);
  reg.fire([](auto &e) { e.fn(0, e.ctx); });
  EXPECT_TRUE(reg.empty());

  sim::Registry<Cb> nowait(false);
  static std::atomic<bool> go{false};
  go = false;
  Cb blocking = [](int, void *) {
    while (!go) std::this_thread::yield();
  };
  nowait.add(blocking, nullptr);
  std::thread sdk([&] { nowait.fire([](auto &e) { e.fn(0, e.ctx); }); });
  EXPECT_EQ(nowait.remove(blocking, nullptr), 0);
  go = true;
  sdk.join();
}

// Names short enough to live inside the journal entry's string must stay readable while
// later calls grow the journal.
TEST(Journal, CallNameOutlivesGrowth) {
  ririv_sim_reset();
  qm_init("unit");  // a name of up to 15 bytes lives inside the entry's string
  const char *name = ririv_sim_call_name(0);
  ASSERT_NE(name, nullptr);
  for (int i = 0; i < 200; i++) qm_reset_peripherals();
  EXPECT_STREQ(name, "qm_init");
  EXPECT_EQ(ririv_sim_call_name(ririv_sim_call_count()), nullptr);
  ririv_sim_reset();
}

// In the non-waiting mode a deregistration returns while a call is still running, and a
// stalled call goes on once released.
TEST(Registry, NonWaitingModeKeepsOnlyThePromise) {
  ririv_sim_reset();
  sim::set_deregistration_waits(false);
  sim::Registry<Cb> reg;
  static std::atomic<int> calls{0};
  calls = 0;
  Cb cb = [](int, void *) { calls++; };
  reg.add(cb, nullptr);
  sim::stall_callbacks(1);
  std::thread sdk([&] { reg.fire([](auto &e) { e.fn(0, e.ctx); }); });
  while (sim::stalled_callbacks() != 1) std::this_thread::yield();
  EXPECT_EQ(reg.remove(cb, nullptr), 0);  // returns with the call still under way
  EXPECT_EQ(calls, 0);
  sim::release_stalled();
  sdk.join();
  EXPECT_EQ(calls, 1);  // the call that had started finished
  reg.fire([](auto &e) { e.fn(0, e.ctx); });
  EXPECT_EQ(calls, 1);  // and no new one starts
  ririv_sim_reset();
}

TEST(Threads, EmitRunsOnAnSdkThreadAndWaits) {
  EXPECT_FALSE(sim::on_sdk_thread());
  bool ran = false, on_sdk = false;
  sim::run_on_sdk_thread([&] {
    ran = true;
    on_sdk = sim::on_sdk_thread();
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(on_sdk);

  std::vector<int> order;
  std::mutex m;
  for (int i = 0; i < 100; i++)
    sim::post([&, i] {
      std::lock_guard<std::mutex> g(m);
      order.push_back(i);
    });
  sim::drain();
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(order[i], i);
}

}  // namespace

// The simulated clocks' dates come without time_t, which ends in 2038 on the target.
TEST(Clock, UtcDatesBeyondTheRangeOfA32BitTimeT) {
  struct Case {
    int64_t secs;
    int year, mon, mday, hour, min, sec, wday, yday;
  };
  const Case cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4, 0},
      {-1, 69, 11, 31, 23, 59, 59, 3, 364},
      {-2208988800, 0, 0, 1, 0, 0, 0, 1, 0},             // 1900-01-01, a Monday
      {2147483648, 138, 0, 19, 3, 14, 8, 2, 18},         // one second past 2^31 - 1
      {2209078800, 140, 0, 2, 1, 0, 0, 1, 1},            // 2040-01-02 01:00, a Monday
      {253402300799, 8099, 11, 31, 23, 59, 59, 5, 364},  // 9999-12-31 23:59:59
  };
  for (const Case &c : cases) {
    tm t;
    sim::utc_from_unix(c.secs, &t);
    EXPECT_EQ(c.year, t.tm_year) << c.secs;
    EXPECT_EQ(c.mon, t.tm_mon) << c.secs;
    EXPECT_EQ(c.mday, t.tm_mday) << c.secs;
    EXPECT_EQ(c.hour, t.tm_hour) << c.secs;
    EXPECT_EQ(c.min, t.tm_min) << c.secs;
    EXPECT_EQ(c.sec, t.tm_sec) << c.secs;
    EXPECT_EQ(c.wday, t.tm_wday) << c.secs;
    EXPECT_EQ(c.yday, t.tm_yday) << c.secs;
  }
  // Where time_t holds the value, the C library agrees, leap days and year ends included.
  for (int64_t s = -2147483647; s < 2147483647 - 86400 * 37; s += 86400 * 37 + 3671) {
    time_t tt = static_cast<time_t>(s);
    tm want, got;
    gmtime_r(&tt, &want);
    sim::utc_from_unix(s, &got);
    ASSERT_EQ(want.tm_year, got.tm_year) << s;
    ASSERT_EQ(want.tm_yday, got.tm_yday) << s;
    ASSERT_EQ(want.tm_mon * 100 + want.tm_mday, got.tm_mon * 100 + got.tm_mday) << s;
    ASSERT_EQ(want.tm_wday, got.tm_wday) << s;
    ASSERT_EQ(want.tm_hour * 3600 + want.tm_min * 60 + want.tm_sec,
              got.tm_hour * 3600 + got.tm_min * 60 + got.tm_sec)
        << s;
  }
}
