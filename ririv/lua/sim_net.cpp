// sim.configure{ interfaces = ..., datacounters = ..., internet = ..., call_latency_ms = ... }
// and sim.emit("internet", value).
#include "sim_control.hpp"
#include "sim_lua.hpp"

#include <arpa/inet.h>

namespace {

const char *const if_types[] = {"wwan", "nic", "wlanap", "wlan", "bridge", "ipsec", nullptr};
const char *const zones[] = {"lan", "wan", nullptr};
const char *const units[] = {"minute", "hour", "day", nullptr};
const char *const modes[] = {"always-on", "on-demand", nullptr};
const char *const internet_names[] = {"disconnected", "unknown",   "connecting",
                                      "connected",    "on-demand", nullptr};
// Position is the bit number, and the loop in status_word has the length 4 written out, so the two
// must change together.
const char *const status_bits[] = {"enabled", "configured", "connected", "can_connect"};

// An address text, or { ipv6 = flag, bytes = "..." } for a record that no text gives.
qm_ip_address address(lua_State *L, int idx, const char *key) {
  qm_ip_address a{};
  lua_getfield(L, idx, key);
  if (lua_type(L, -1) == LUA_TSTRING) {
    const char *text = lua_tostring(L, -1);
    if (inet_pton(AF_INET, text, a.addr) != 1) {
      a.ipv6 = 1;
      if (inet_pton(AF_INET6, text, a.addr) != 1)
        simlua::fail("configure: '%s' is not an address for %s", text, key);
    }
  } else if (lua_type(L, -1) == LUA_TTABLE) {
    int t = lua_gettop(L);
    a.ipv6 = static_cast<uint8_t>(simlua::opt_int(L, t, "ipv6"));
    std::string bytes = simlua::opt_string(L, t, "bytes");
    memcpy(a.addr, bytes.data(), std::min(bytes.size(), sizeof a.addr));
  } else if (!lua_isnil(L, -1)) {
    simlua::fail("configure: field '%s' must be an address", key);
  }
  lua_pop(L, 1);
  return a;
}

// Pushes the sub-table key of the table at idx (an empty table when absent).
int subtable(lua_State *L, int idx, const char *key) {
  lua_getfield(L, idx, key);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
  }
  simlua::check_type(L, -1, LUA_TTABLE);
  return lua_gettop(L);
}

uint32_t status_word(lua_State *L, int idx) {
  lua_getfield(L, idx, "status");
  uint32_t bits = 0;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    bits = gw::to_uint32(L, -1);
  } else if (lua_type(L, -1) == LUA_TTABLE) {
    for (int b = 0; b < 4; b++)
      if (simlua::opt_bool(L, lua_gettop(L), status_bits[b])) bits |= 1u << b;
  } else {
    bits = QM_NET_IF_ENABLED | QM_NET_IF_CONFIGURED;
  }
  lua_pop(L, 1);
  return bits;
}

// One interface in the shape of the binding's interface table.
qm_net_interface parse_interface(lua_State *L, int t) {
  qm_net_interface i{};
  sim::put(i.device, simlua::opt_string(L, t, "device"));
  i.status = status_word(L, t);
  i.type = simlua::opt_enum(L, t, "type", if_types, QM_NET_TYPE_NIC);
  int c = subtable(L, t, "config");
  int ipc = subtable(L, c, "ip_config");
  i.config.ip = address(L, ipc, "ip");
  i.config.netmask = address(L, ipc, "netmask");
  i.config.mtu = static_cast<int32_t>(simlua::opt_int(L, ipc, "mtu", 1500));
  i.config.zone = simlua::opt_enum(L, c, "zone", zones, QM_NET_ZONE_LAN);
  if (i.config.zone == QM_NET_ZONE_LAN) {
    int lan = subtable(L, c, "lan");
    int d = subtable(L, lan, "dhcp_config");
    auto &l = i.config.lan;
    l.dhcp_enabled = simlua::opt_bool(L, d, "enabled");
    l.ip_start = address(L, d, "ip_start");
    l.ip_end = address(L, d, "ip_end");
    l.dns1 = address(L, d, "dns1");
    l.dns2 = address(L, d, "dns2");
    int lease = subtable(L, d, "leasetime");
    l.lease_unit = simlua::opt_enum(L, lease, "unit", units, QM_NET_LEASE_MINUTE);
    l.lease_amount = static_cast<int32_t>(simlua::opt_int(L, lease, "amount"));
    sim::put(l.bridge_dev_name, simlua::opt_string(L, lan, "bridge_dev_name"));
  } else if (i.config.zone == QM_NET_ZONE_WAN) {
    int wan = subtable(L, c, "wan");
    auto &w = i.config.wan;
    w.mode = simlua::opt_enum(L, wan, "mode", modes, QM_NET_WAN_ALWAYS_ON);
    w.data_timeout = static_cast<int32_t>(simlua::opt_int(L, wan, "data_timeout"));
    lua_getfield(L, wan, "dhcp");
    w.dhcp = lua_type(L, -1) == LUA_TNUMBER ? static_cast<int32_t>(gw::to_int64(L, -1))
                                            : lua_toboolean(L, -1);
    lua_pop(L, 1);
    w.gw = address(L, wan, "gw");
    w.dns1 = address(L, wan, "dns1");
    w.dns2 = address(L, wan, "dns2");
  }
  lua_settop(L, t);
  return i;
}

void configure_interfaces(lua_State *L, int idx) {
  auto list = simlua::read_array<qm_net_interface>(L, idx, parse_interface);
  auto &s = ctl::net_state();
  std::lock_guard<std::mutex> g(s.m);
  ctl::settle(s);
  s.interfaces = std::move(list);
  s.counters.clear();
  ctl::settle(s);
}

// { name = { enabled = b, rx_packets = n, rx_bytes = n, tx_packets = n, tx_bytes = n } }
void configure_datacounters(lua_State *L, int idx) {
  simlua::check_type(L, idx, LUA_TTABLE);
  std::vector<std::pair<std::string, sim::DataCounter>> set;
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    if (lua_type(L, -2) != LUA_TSTRING) simlua::fail("configure: datacounters are by name");
    simlua::check_type(L, -1, LUA_TTABLE);
    int t = lua_gettop(L);
    sim::DataCounter c;
    c.enabled = simlua::opt_bool(L, t, "enabled");
    // Counters beyond 2^53 are given as numbers; uint64 keeps what the double holds.
    auto u64 = [&](const char *key) {
      lua_getfield(L, t, key);
      uint64_t v = lua_isnumber(L, -1) ? static_cast<uint64_t>(lua_tonumber(L, -1)) : 0;
      lua_pop(L, 1);
      return v;
    };
    c.base = {u64("rx_packets"), u64("rx_bytes"), u64("tx_packets"), u64("tx_bytes")};
    set.emplace_back(lua_tostring(L, -2), c);
    lua_pop(L, 1);
  }
  auto &s = ctl::net_state();
  std::lock_guard<std::mutex> g(s.m);
  ctl::settle(s);
  for (auto &[name, c] : set) s.counters[name] = c;
  ctl::settle(s);
}

int32_t internet_value(lua_State *L, int idx) {
  if (lua_type(L, idx) == LUA_TNUMBER) return static_cast<int32_t>(gw::to_int64(L, idx));
  return simlua::check_option(L, idx, nullptr, internet_names);
}

// The status the SDK reports when asked, without any event.
void configure_internet(lua_State *L, int idx) {
  int32_t v = internet_value(L, idx);
  auto &s = ctl::net_state();
  std::lock_guard<std::mutex> g(s.m);
  s.internet = v;
}

void configure_latency(lua_State *L, int idx) {
  int ms = static_cast<int>(gw::num_to_int64(simlua::check_number(L, idx)));
  auto &s = ctl::net_state();
  std::lock_guard<std::mutex> g(s.m);
  s.latency_ms = ms < 0 ? 0 : ms;
}

// emit("internet", value): the SDK's status becomes value and its listeners hear it.
int emit_internet(lua_State *L) {
  int32_t v = internet_value(L, 2);
  ctl::drain();
  {
    auto &s = ctl::net_state();
    std::lock_guard<std::mutex> g(s.m);
    s.internet = v;
  }
  ctl::run_on_sdk_thread([v] { ctl::report_internet(v); });
  return 0;
}

// The name "internet" can serve both as a configure key and as an event because the two kinds are
// kept in separate maps.
simlua::Configure interfaces("interfaces", configure_interfaces);
simlua::Configure datacounters("datacounters", configure_datacounters);
simlua::Configure internet("internet", configure_internet);
simlua::Configure latency("call_latency_ms", configure_latency);
simlua::Emit internet_event("internet", emit_internet);

}  // namespace
