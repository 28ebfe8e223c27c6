// sim.configure{ wlan = { ap = { [name] = {...} }, stations = { [name] = {...} or false } } }
#include "sim_lua.hpp"
#include "sim_control.hpp"

namespace {

// Turns the `wlan` table of a `sim.configure` call into simulated access points and stations. Both
// subtables are parsed into local vectors first. Only then is the shared WLAN state locked and
// updated, so an error raised while reading leaves it as it was. Entries merge by name, and names
// not mentioned keep their present settings.
const char *const auth_opts[] = {"OPEN",    "WEP",      "WPA PSK",      "WPA2 PSK", "WPA WPA2 PSK",
                                 "WPA ENT", "WPA2 ENT", "WPA WPA2 ENT", nullptr};

void configure_wlan(lua_State *L, int idx) {
  simlua::check_type(L, idx, LUA_TTABLE);
  std::vector<std::pair<std::string, sim::AccessPoint>> aps;
  // An empty optional marks a station to erase: `false` gives one, and so does any other value
  // that is not a table.
  std::vector<std::pair<std::string, std::optional<qm_wlan_network>>> stations;

  lua_getfield(L, idx, "ap");
  if (lua_istable(L, -1)) {
    int t = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, t)) {
      simlua::check_type(L, -1, LUA_TTABLE);
      int a = lua_gettop(L);
      // Built afresh for each entry, so giving a known name again replaces all its settings: a
      // channel left out becomes 6, whatever it was before.
      sim::AccessPoint ap;
      ap.ssid = simlua::opt_string(L, a, "ssid");
      ap.flag = static_cast<uint8_t>(simlua::opt_int(L, a, "flag"));
      ap.channel = static_cast<uint16_t>(simlua::opt_int(L, a, "channel", 6));
      lua_getfield(L, a, "auth");
      if (lua_istable(L, -1)) {
        int au = lua_gettop(L);
        ap.auth.type = simlua::opt_enum(L, au, "type", auth_opts, QM_WLAN_AUTH_OPEN);
        sim::put(ap.auth.password, simlua::opt_string(L, au, "password"));
      }
      lua_pop(L, 1);
      aps.emplace_back(simlua::check_string(L, -2), ap);
      // Pops the value but leaves the key, from which lua_next finds the next entry.
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);

  lua_getfield(L, idx, "stations");
  if (lua_istable(L, -1)) {
    int t = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, t)) {
      std::optional<qm_wlan_network> net;
      if (lua_istable(L, -1)) {
        int s = lua_gettop(L);
        qm_wlan_network n{};
        sim::put(n.ssid, simlua::opt_string(L, s, "ssid"));
        n.auth = simlua::opt_enum(L, s, "auth", auth_opts, QM_WLAN_AUTH_OPEN);
        n.channel = static_cast<uint16_t>(simlua::opt_int(L, s, "channel"));
        n.signal = static_cast<uint16_t>(simlua::opt_int(L, s, "signal"));
        net = n;
      }
      stations.emplace_back(simlua::check_string(L, -2), net);
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);

  auto &w = ctl::wlan_state();
  // One lock spans both loops, so that others taking this mutex never see half an update.
  std::lock_guard<std::mutex> g(w.m);
  for (auto &[name, ap] : aps) w.aps[name] = ap;
  for (auto &[name, n] : stations) {
    if (n)
      w.stations[name] = *n;
    else
      w.stations.erase(name);
  }
}

simlua::Configure wlan("wlan", configure_wlan);

}  // namespace
