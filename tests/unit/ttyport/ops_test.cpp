// Queued serial operations, seen from the host: cancellation (which only libuv's uv_cancel
// can cause, so the request is caught on its way into uv_queue_work), and the report of a
// failing callback, which must reach the host's policy after the reference is released.
#include <gtest/gtest.h>

#include <lua.hpp>
extern "C" {
#include <luv/luv.h>
}
#include <uv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ttyport.hpp"

namespace {

uv_work_t *last_work;

}  // namespace

// Linked with --wrap=uv_queue_work: every request queued passes here first.
extern "C" int __real_uv_queue_work(uv_loop_t *, uv_work_t *, uv_work_cb, uv_after_work_cb);
extern "C" int __wrap_uv_queue_work(uv_loop_t *loop, uv_work_t *w, uv_work_cb work,
                                    uv_after_work_cb after) {
  last_work = w;
  return __real_uv_queue_work(loop, w, work, after);
}

namespace {

struct report {
  std::string text;
  bool callback_still_referenced;
};
std::vector<report> reports;

// Whether the global "cb" is still held under an integer key of the globals table, which is
// where callback references live.
bool callback_referenced(lua_State *L) {
  bool found = false;
  lua_getglobal(L, "cb");
  lua_pushnil(L);
  while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
    if (lua_type(L, -2) == LUA_TNUMBER && lua_rawequal(L, -1, -3)) found = true;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return found;
}

// A host policy that records failures instead of ending the process.
int recording_policy(lua_State *L, int nargs, int nresults, int) {
  int rc = lua_pcall(L, nargs, nresults, 0);
  if (rc == 0) return nresults;
  reports.push_back({lua_tostring(L, -1), callback_referenced(L)});
  lua_pop(L, 1);
  return -rc;
}

class QueuedOps : public ::testing::Test {
 protected:
  void SetUp() override {
    reports.clear();
    L = luaL_newstate();
    luaL_openlibs(L);
    luv_set_callback(L, recording_policy);
    lua_pushcfunction(L, luaopen_luv);
    lua_call(L, 0, 1);
    lua_setglobal(L, "uv");
    lua_register(L, "flushTX", ttyport_flushtx);
    lua_register(L, "flushRX", ttyport_flushrx);
    lua_register(L, "sendBreak", ttyport_sendbreak);
  }
  void TearDown() override { lua_close(L); }

  void run(const char *chunk) { ASSERT_EQ(0, luaL_dostring(L, chunk)) << lua_tostring(L, -1); }
  void run_loop() { uv_run(luv_loop(L), UV_RUN_DEFAULT); }
  std::string global(const char *name) {
    lua_getglobal(L, name);
    std::string s = lua_isnil(L, -1) ? "nil" : luaL_checkstring(L, -1);
    lua_pop(L, 1);
    return s;
  }

  lua_State *L = nullptr;
};

// Keeps the pool's only thread busy until released, so that a request queued meanwhile can
// be cancelled before it runs.
struct blocker {
  uv_work_t work{};
  uv_sem_t started, release;
  blocker() {
    uv_sem_init(&started, 0);
    uv_sem_init(&release, 0);
    work.data = this;
  }
  ~blocker() {
    uv_sem_destroy(&started);
    uv_sem_destroy(&release);
  }
  void start(uv_loop_t *loop) {
    uv_queue_work(
        loop, &work,
        [](uv_work_t *w) {
          auto *b = static_cast<blocker *>(w->data);
          uv_sem_post(&b->started);
          uv_sem_wait(&b->release);
        },
        [](uv_work_t *, int) {});
    uv_sem_wait(&started);
  }
};

TEST_F(QueuedOps, CancelledRequestReportsCancelled) {
  blocker b;
  b.start(luv_loop(L));
  run("flushTX(-1, function(a, b) got1, got2 = tostring(a), b end)");
  uv_work_t *ours = last_work;
  ASSERT_NE(ours, &b.work);
  ASSERT_EQ(0, uv_cancel(reinterpret_cast<uv_req_t *>(ours)));
  // one without a callback is released just the same
  run("sendBreak(-1, 0)");
  ASSERT_EQ(0, uv_cancel(reinterpret_cast<uv_req_t *>(last_work)));
  uv_sem_post(&b.release);
  run_loop();
  EXPECT_EQ("1", global("got1"));
  EXPECT_EQ("CANCELLED", global("got2"));
}

TEST_F(QueuedOps, FailingCallbackIsReportedAfterItsReferenceIsReleased) {
  run("cb = function(err) error('no luck ' .. err, 0) end; flushRX(-1, cb)");
  run_loop();
  ASSERT_EQ(1u, reports.size());
  // The report keeps the stack of the user's function that raised.
  const std::string head = "error running serial callback function: no luck 9\nstack traceback:\n";
  EXPECT_EQ(head, reports[0].text.substr(0, head.size()));
  EXPECT_NE(std::string::npos, reports[0].text.find("in function <[string \"cb = function(err)"))
      << reports[0].text;
  EXPECT_FALSE(reports[0].callback_still_referenced);
}

TEST_F(QueuedOps, CallbackReferenceEndsWithTheCall) {
  run("cb = function(a, b) got1, got2 = tostring(a), b end; flushRX(-1, cb)");
  EXPECT_TRUE(callback_referenced(L));
  run_loop();
  EXPECT_EQ("9", global("got1"));
  EXPECT_EQ(strerror(EBADF), global("got2"));
  EXPECT_FALSE(callback_referenced(L));
  EXPECT_TRUE(reports.empty());
}

}  // namespace

int main(int argc, char **argv) {
  // One pool thread, so that the blocker holds back every request queued after it.
  setenv("UV_THREADPOOL_SIZE", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
