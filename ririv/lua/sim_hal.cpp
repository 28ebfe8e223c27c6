// sim.configure{ serial = { [port] = { type, option, rs485 } } } and sim.serial_ports()
#include "sim_control.hpp"
#include "sim_lua.hpp"

namespace {

// Codes are positions in these lists, as in the binding's option lists; raw codes also go.
const char *const port_types[] = {"?", "rs232", "rs485", nullptr};
const char *const port_options[] = {"none", "terminate", nullptr};

// Replaces the ports: each key a port's SDK name, each value its hardware and mode.
void configure_serial(lua_State *L, int idx) {
  simlua::check_type(L, idx, LUA_TTABLE);
  std::map<std::string, sim::SerialPort, std::less<>> ports;
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    if (lua_type(L, -2) != LUA_TSTRING) simlua::fail("configure: serial ports are keyed by name");
    simlua::check_type(L, -1, LUA_TTABLE);
    int t = lua_gettop(L);
    sim::SerialPort p;
    p.mode = simlua::opt_enum(L, t, "type", port_types, QM_SERIAL_RS232);
    p.termination = simlua::opt_enum(L, t, "option", port_options, 0);
    p.rs485 = simlua::opt_bool(L, t, "rs485", p.mode == QM_SERIAL_RS485);
    ports[lua_tostring(L, -2)] = p;
    lua_pop(L, 1);
  }
  auto &s = ctl::hal_state();
  std::lock_guard<std::mutex> g(s.m);
  s.ports = std::move(ports);
}

// The ports as configure takes them; a mode or termination outside the lists as its code.
int l_serial_ports(lua_State *L) {
  std::map<std::string, sim::SerialPort, std::less<>> ports;
  {
    auto &s = ctl::hal_state();
    std::lock_guard<std::mutex> g(s.m);
    ports = s.ports;
  }
  lua_createtable(L, 0, static_cast<int>(ports.size()));
  for (auto &[name, p] : ports) {
    lua_createtable(L, 0, 3);
    if (p.mode == QM_SERIAL_RS232 || p.mode == QM_SERIAL_RS485)
      lua_pushstring(L, port_types[p.mode]);
    else
      lua_pushinteger(L, p.mode);
    lua_setfield(L, -2, "type");
    if (p.termination == 0 || p.termination == 1)
      lua_pushstring(L, port_options[p.termination]);
    else
      lua_pushinteger(L, p.termination);
    lua_setfield(L, -2, "option");
    lua_pushboolean(L, p.rs485);
    lua_setfield(L, -2, "rs485");
    lua_setfield(L, -2, name.c_str());
  }
  return 1;
}

simlua::Configure serial("serial", configure_serial);
simlua::Function serial_ports("serial_ports", l_serial_ports);

}  // namespace
