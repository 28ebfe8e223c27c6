// sim.configure{ serial_number = ..., slots = ... }
#include "sim_lua.hpp"
#include "sim_control.hpp"

namespace {

// Replaces the simulated gateway's serial number or its whole slot list in ctl::system_state().
// Both handlers convert the Lua value before they take the state's lock, so a refused value leaves
// the state as it was and the lock is held only for the assignment. The names below are matched by
// position to slot type codes, and the null entry ends the list.
const char *const slot_kinds[] = {"bootloader", "firmware", "cust_config", "devimage",
                                  "dev_config", "key",      nullptr};

// A string, or false for a gateway that reports no serial number.
void configure_serial(lua_State *L, int idx) {
  auto &s = ctl::system_state();
  if (lua_type(L, idx) == LUA_TBOOLEAN && !lua_toboolean(L, idx)) {
    std::lock_guard<std::mutex> g(s.m);
    s.has_serial = false;
    return;
  }
  std::string text = simlua::check_string(L, idx);
  std::lock_guard<std::mutex> g(s.m);
  s.serial = text;
  s.has_serial = true;
}

void configure_slots(lua_State *L, int idx) {
  auto slots = simlua::read_array<qm_slot>(L, idx, [](lua_State *L, int t) {
    qm_slot s{};
    // A slot without a type counts as firmware.
    s.type = simlua::opt_enum(L, t, "type", slot_kinds, QM_SLOT_FIRMWARE);
    s.active = simlua::opt_bool(L, t, "active");
    s.size = static_cast<int32_t>(simlua::opt_int(L, t, "size"));
    sim::put(s.version, simlua::opt_string(L, t, "version"));
    sim::put(s.uid, simlua::opt_string(L, t, "uid"));
    return s;
  });
  auto &st = ctl::system_state();
  std::lock_guard<std::mutex> g(st.m);
  // The new list replaces the old one entirely; slots are not merged.
  st.slots = std::move(slots);
  st.pending_slot = -1;  // an installed image belonged to the slots just replaced
}

simlua::Configure serial_number("serial_number", configure_serial);
simlua::Configure slots("slots", configure_slots);

}  // namespace
