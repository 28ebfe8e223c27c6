// A Lua state with luv and its loop, as the host has, whose callback policy records errors
// instead of exiting, and notes what the test asks at the moment an error reaches it. The
// units of the bridges and of the web UI share it.
#pragma once

#include "qmlib_native.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

extern "C" int luaopen_sdkbind(lua_State *L);

class Host {
 public:
  // with_module: the sdkbind module is opened as the global sdk, and closing the state runs
  // its own teardown; without, the test drives the bridges itself.
  explicit Host(bool with_module = false) : with_module_(with_module) {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loaded");
    luaopen_luv(L);
    lua_setfield(L, -2, "luv");
    lua_pop(L, 2);
    current() = this;
    luv_context(L)->cb_pcall = policy;
    if (with_module_) {
      luaopen_sdkbind(L);
      lua_setglobal(L, "sdk");
    }
  }
  ~Host() {
    if (!with_module_) {
      // As the module's teardown does after qm_deinit: the shared wake-up closes, Cores go.
      lua_gc(L, LUA_GCCOLLECT, 0);
      sdkb::end_bridges();
      uv_run(luv_loop(L), UV_RUN_NOWAIT);
    }
    lua_close(L);
    current() = nullptr;
  }

  // Runs a chunk; fails the test with its message on error.
  void run(const char *code) {
    if (luaL_dostring(L, code) != 0) {
      ADD_FAILURE() << lua_tostring(L, -1);
      lua_pop(L, 1);
    }
  }
  // Turns the loop until pred() holds or 60 s pass (room for memcheck, which runs these
  // units some fifty times slower; a passing run never waits that long). The timer is armed
  // from the current time, not from the loop's cached clock.
  bool run_until(const std::function<bool()> &pred) {
    uv_loop_t *loop = luv_loop(L);
    uv_timer_t timer;
    bool expired = false;
    uv_timer_init(loop, &timer);
    timer.data = &expired;
    uv_update_time(loop);
    uv_timer_start(
        &timer, [](uv_timer_t *t) { *static_cast<bool *>(t->data) = true; }, 60000, 0);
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
    long long v = gw::to_int64(L, -1);
    lua_pop(L, 1);
    return v;
  }
  std::string global_str(const char *name) {
    lua_getglobal(L, name);
    size_t n = 0;
    const char *s = lua_tolstring(L, -1, &n);
    std::string v = s ? std::string(s, n) : std::string("<nil>");
    lua_pop(L, 1);
    return v;
  }

  lua_State *L;
  std::vector<std::string> errors;
  std::function<void()> at_error;  // runs when an error reaches the policy

 private:
  bool with_module_;
  static Host *&current() {
    static Host *h;
    return h;
  }
  static int policy(lua_State *L, int nargs, int nresults, int) {
    int status = lua_pcall(L, nargs, nresults, 0);
    if (status == 0) return nresults;
    Host *h = current();
    const char *msg = lua_tostring(L, -1);
    h->errors.push_back(msg ? msg : "?");
    lua_pop(L, 1);
    if (h->at_error) h->at_error();
    return -status;
  }
};
