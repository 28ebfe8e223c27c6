// sim.configure{ deregistration = "wait" | "nowait" }, and sim.stall(n), sim.stalled(),
// sim.release(): callbacks held after they have started, for tests of late callbacks.
#include "sim_lua.hpp"

#include "sim_control.hpp"

namespace {

const char *const modes[] = {"wait", "nowait", nullptr};

void configure_deregistration(lua_State *L, int idx) {
  ctl::set_deregistration_waits(simlua::check_option(L, idx, nullptr, modes) == 0);
}

int l_stall(lua_State *L) {
  ctl::stall_callbacks(static_cast<int>(gw::opt_int64(L, 1, 1)));
  return 0;
}

int l_stalled(lua_State *L) {
  lua_pushinteger(L, ctl::stalled_callbacks());
  return 1;
}

int l_release(lua_State *L) {
  (void)L;
  ctl::release_stalled();
  return 0;
}

int l_deregistration(lua_State *L) {
  lua_pushstring(L, ctl::deregistration_waits() ? "wait" : "nowait");
  return 1;
}

simlua::Configure deregistration("deregistration", configure_deregistration);
simlua::Function stall("stall", l_stall);
simlua::Function stalled("stalled", l_stalled);
simlua::Function release("release", l_release);
simlua::Function mode("deregistration", l_deregistration);

}  // namespace
