// sim.configure{ serial_number = ..., slots = ... }
#include "sim_lua.hpp"
#include "system_state.hpp"

namespace {

const char *const slot_kinds[] = {"bootloader", "firmware", "cust_config", "devimage",
                                  "dev_config", "key",      nullptr};

// A string, or false for a gateway that reports no serial number.
void configure_serial(lua_State *L, int idx) {
  auto &s = sim::system_state();
  if (lua_type(L, idx) == LUA_TBOOLEAN && !lua_toboolean(L, idx)) {
    std::lock_guard<std::mutex> g(s.m);
    s.has_serial = false;
    return;
  }
  std::string text = luaL_checkstring(L, idx);
  std::lock_guard<std::mutex> g(s.m);
  s.serial = text;
  s.has_serial = true;
}

void configure_slots(lua_State *L, int idx) {
  luaL_checktype(L, idx, LUA_TTABLE);
  std::vector<qm_slot> slots;
  for (int i = 1;; i++) {
    lua_rawgeti(L, idx, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    luaL_checktype(L, -1, LUA_TTABLE);
    int t = lua_gettop(L);
    qm_slot s{};
    s.type = simlua::opt_enum(L, t, "type", slot_kinds, QM_SLOT_FIRMWARE);
    s.active = simlua::opt_bool(L, t, "active");
    s.size = static_cast<int32_t>(simlua::opt_int(L, t, "size"));
    sim::put(s.version, simlua::opt_string(L, t, "version"));
    sim::put(s.uid, simlua::opt_string(L, t, "uid"));
    slots.push_back(s);
    lua_pop(L, 1);
  }
  auto &st = sim::system_state();
  std::lock_guard<std::mutex> g(st.m);
  st.slots = std::move(slots);
}

simlua::Configure serial_number("serial_number", configure_serial);
simlua::Configure slots("slots", configure_slots);

}  // namespace
