// sim.configure{ state = path | false } (the state store, before its first use) and
// sim.configure{ reset = "exit" | "stay" }: resetSystem ends the process like a reboot.
#include "sim_lua.hpp"

#include "gwcommon.hpp"
#include "sim_control.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

const char *const reset_modes[] = {"stay", "exit", nullptr};

// The wake-up that the reset sends to the loop: a luv handle, so that luv closes it with the
// state; the registry keeps it, and the sentinel's finaliser disarms the reset first.
const char *const wake_key = "ririv_sim.reset_wake";
uv_async_t *wake = nullptr;
uv_thread_t loop_thread;

void exit_with_reset_code() {
  fflush(nullptr);
  // The state is closed by now; no exit handlers, SDK threads may still run.
  _exit(sim::reset_exit_code);
}

// On the loop thread, once resetSystem has answered and its caller gave control back: the
// loop stops, the host closes the state (the store with it) and ends; the exit code is the
// reset's whatever the host would have given.
int on_reset(lua_State *L) {
  static bool armed = false;
  if (!armed) {
    // The handler must outlive the state, which unloads this module as it closes (and
    // with it the handlers that the module registered).
    gw::pin_module(reinterpret_cast<const void *>(&exit_with_reset_code));
    armed = atexit(exit_with_reset_code) == 0;
  }
  uv_stop(luv_loop(L));
  return 0;
}

int disarm(lua_State *) {
  ctl::set_reset_action(nullptr);
  wake = nullptr;
  return 0;
}

// Makes the wake-up once per state; false when luv is not there.
bool make_wake(lua_State *L) {
  lua_getfield(L, LUA_REGISTRYINDEX, wake_key);
  bool have = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (have) return true;
  lua_getglobal(L, "require");
  lua_pushstring(L, "luv");
  if (lua_pcall(L, 1, 1, 0) != 0) {
    lua_pop(L, 1);
    return false;
  }
  lua_getfield(L, -1, "new_async");
  lua_pushcfunction(L, on_reset);
  if (lua_pcall(L, 1, 1, 0) != 0 || !lua_isuserdata(L, -1)) {
    lua_pop(L, 2);
    return false;
  }
  // luv's handle userdata holds the handle's address.
  wake = *static_cast<uv_async_t **>(lua_touserdata(L, -1));
  // Idle until a reset: an application must still be able to end by itself.
  uv_unref(reinterpret_cast<uv_handle_t *>(wake));
  loop_thread = uv_thread_self();
  lua_setfield(L, LUA_REGISTRYINDEX, wake_key);
  lua_pop(L, 1);
  lua_newuserdata(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, disarm);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_setfield(L, LUA_REGISTRYINDEX, "ririv_sim.reset_sentinel");
  return true;
}

void configure_reset(lua_State *L, int idx) {
  if (simlua::check_option(L, idx, nullptr, reset_modes) == 0) {
    ctl::set_reset_action(nullptr);
    return;
  }
  if (!make_wake(L)) simlua::fail("configure: reset = \"exit\" needs luv's loop");
  ctl::set_reset_action([] {
    if (!wake) return;
    // A reset keeps the loop running until its wake-up has come, also when the application
    // has nothing else to do (only the loop's own thread may do that).
    uv_thread_t self = uv_thread_self();
    if (uv_thread_equal(&self, &loop_thread)) uv_ref(reinterpret_cast<uv_handle_t *>(wake));
    uv_async_send(wake);
  });
}

// A path, or false: the store closes and the state stays in memory.
void configure_state(lua_State *L, int idx) {
  std::string path;
  if (lua_type(L, idx) != LUA_TBOOLEAN || lua_toboolean(L, idx)) {
    path = simlua::check_string(L, idx);
    if (path.empty()) simlua::fail("configure: state must be a path or false");
  }
  std::string why;
  if (!ctl::store_set_path(path, why)) simlua::fail("configure: %s", why.c_str());
}

simlua::Configure state("state", configure_state);
simlua::Configure reset("reset", configure_reset);

}  // namespace
