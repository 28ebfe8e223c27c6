// sdkbind "net": network interfaces (records and queries), their configuration and connection
// control, internet status events and data counters.
#include "qmlib_native.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdint>
#include <cstdlib>

namespace {

const char *const if_types[] = {"wwan", "nic", "wlanap", "wlan", "bridge", "ipsec", nullptr};
constexpr int n_if_types = 6;
// Indexed by the SDK's codes.
const char *const lease_units[] = {"minute", "hour", "day", nullptr};
const char *const wan_modes[] = {"always-on", "on-demand", nullptr};

}  // namespace

// ---- interface tables ----

static void _qm_net_pushipaddress(lua_State *L, const qm_ip_address *address) {
  char text[46];
  if (inet_ntop(address->ipv6 ? AF_INET6 : AF_INET, address->addr, text, sizeof text))
    lua_pushstring(L, text);
  else
    lua_pushnil(L);
}

static void setaddress(lua_State *L, const char *key, const qm_ip_address *address) {
  _qm_net_pushipaddress(L, address);
  lua_setfield(L, -2, key);
}

static void _qm_net_pushifconfig(lua_State *L, const qm_net_ifconfig *config) {
  lua_createtable(L, 0, 3);

  lua_createtable(L, 0, 3);
  setaddress(L, "ip", &config->ip);
  setaddress(L, "netmask", &config->netmask);
  set_integer(L, "mtu", config->mtu);
  lua_setfield(L, -2, "ip_config");

  if (config->zone == QM_NET_ZONE_LAN) {
    const qm_net_lan_config &lan = config->lan;
    set_string(L, "zone", "lan");
    lua_createtable(L, 0, 2);
    lua_createtable(L, 0, 6);
    lua_pushboolean(L, lan.dhcp_enabled != 0);
    lua_setfield(L, -2, "enabled");
    setaddress(L, "ip_start", &lan.ip_start);
    setaddress(L, "ip_end", &lan.ip_end);
    setaddress(L, "dns1", &lan.dns1);
    setaddress(L, "dns2", &lan.dns2);
    lua_createtable(L, 0, 2);
    set_string(L, "unit",
               lan.lease_unit <= QM_NET_LEASE_DAY ? lease_units[lan.lease_unit] : "unknown");
    set_integer(L, "amount", lan.lease_amount);
    lua_setfield(L, -2, "leasetime");
    lua_setfield(L, -2, "dhcp_config");
    set_nstring(L, "bridge_dev_name", lan.bridge_dev_name, sizeof lan.bridge_dev_name);
    lua_setfield(L, -2, "lan");
  } else if (config->zone == QM_NET_ZONE_WAN) {
    const qm_net_wan_config &wan = config->wan;
    set_string(L, "zone", "wan");
    lua_createtable(L, 0, 6);
    set_string(L, "mode", wan.mode <= QM_NET_WAN_ON_DEMAND ? wan_modes[wan.mode] : "unknown");
    set_integer(L, "data_timeout", wan.data_timeout);
    if (wan.dhcp == 1) {
      lua_pushboolean(L, 1);
      lua_setfield(L, -2, "dhcp");
    }
    setaddress(L, "gw", &wan.gw);
    setaddress(L, "dns1", &wan.dns1);
    setaddress(L, "dns2", &wan.dns2);
    lua_setfield(L, -2, "wan");
  } else {
    set_string(L, "zone", "unknown");
  }
}

static void _qm_net_pushinterface(lua_State *L, const qm_net_interface *record) {
  static const char *const bits[] = {"enabled", "configured", "connected", "can_connect"};
  lua_createtable(L, 0, 4);
  set_nstring(L, "device", record->device, sizeof record->device);
  lua_createtable(L, 0, 4);
  for (int b = 0; b < 4; b++) {
    lua_pushboolean(L, (record->status >> b) & 1);
    lua_setfield(L, -2, bits[b]);
  }
  lua_setfield(L, -2, "status");
  set_string(L, "type", record->type < n_if_types ? if_types[record->type] : "unknown");
  _qm_net_pushifconfig(L, &record->config);
  lua_setfield(L, -2, "config");
}

// ---- queries ----

static int push_interface_list(lua_State *L, int status, uint32_t count, qm_net_interface *list) {
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  if (!list) count = 0;
  lua_pushnil(L);
  lua_createtable(L, static_cast<int>(count), 0);
  for (uint32_t i = 0; i < count; i++) {
    _qm_net_pushinterface(L, &list[i]);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  free(list);
  return 2;
}

static int _qm_net_get_interface_list(lua_State *L) {
  uint32_t count = 0;
  qm_net_interface *list = nullptr;
  int status = qm_net_get_interface_list(&count, &list);
  return push_interface_list(L, status, count, list);
}

static int _qm_net_get_interface_by_type(lua_State *L) {
  int type = check_option(L, 1, nullptr, if_types);
  uint32_t count = 0;
  qm_net_interface *list = nullptr;
  int status = qm_net_get_interface_by_type(type, &count, &list);
  return push_interface_list(L, status, count, list);
}

static int _qm_net_get_interface(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  qm_net_interface *record = nullptr;
  int status = qm_net_get_interface(name, &record);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  if (record)
    _qm_net_pushinterface(L, record);
  else
    lua_pushnil(L);
  free(record);
  return 2;
}

// ---- reading the option table of setConfig ----
// Every reader may raise; the record being filled lives on the caller's stack and nothing
// is allocated while they run. Tables are named by absolute index, and one rule holds: a
// reader of a value leaves the stack as it found it, sub_table pushes the table it reads
// and returns its index, and read_ifconfig puts the top back once, at its end. A string
// read stays valid while the table holding it is on the stack.

// Pushes field key of the table at t, which must have the given type.
static void push_field(lua_State *L, int t, const char *key, int type) {
  lua_getfield(L, t, key);
  if (lua_type(L, -1) != type)
    luaL_error(L, "expecting %s not %s for %s", lua_typename(L, type),
               lua_typename(L, lua_type(L, -1)), key);
}

// The sub-table key of the table at t, pushed; returns its absolute index.
static int sub_table(lua_State *L, int t, const char *key) {
  push_field(L, t, key, LUA_TTABLE);
  return lua_gettop(L);
}

static const char *get_string(lua_State *L, int t, const char *key, size_t *len) {
  push_field(L, t, key, LUA_TSTRING);
  const char *text = lua_tolstring(L, -1, len);
  lua_pop(L, 1);
  return text;
}

static int32_t get_int(lua_State *L, int t, const char *key) {
  push_field(L, t, key, LUA_TNUMBER);
  if (!is_whole(L, -1)) luaL_error(L, "%s must be a whole number", key);
  int32_t v = exact_int32(L, -1);
  lua_pop(L, 1);
  return v;
}

static int get_boolean(lua_State *L, int t, const char *key) {
  lua_getfield(L, t, key);
  int v = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return v ? 1 : 0;
}

// Numeric hosts only: getaddrinfo never looks a name up with AI_NUMERICHOST, and inet_pton
// refuses what getaddrinfo would still take (shorthand IPv4 forms, zone suffixes).
static void get_ip_addr(lua_State *L, int t, const char *key, qm_ip_address *out) {
  size_t len;
  const char *text = get_string(L, t, key, &len);
  bool ok = false;
  if (strlen(text) == len) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *result = nullptr;
    int family = AF_UNSPEC;
    if (getaddrinfo(text, nullptr, &hints, &result) == 0) {
      family = result->ai_family;
      freeaddrinfo(result);
    }
    if (family == AF_INET) {
      out->ipv6 = 0;
      ok = inet_pton(AF_INET, text, out->addr) == 1;
    } else if (family == AF_INET6) {
      out->ipv6 = 1;
      ok = inet_pton(AF_INET6, text, out->addr) == 1;
    }
  }
  if (!ok) luaL_error(L, "ip address is not valid");
}

// The code that field key names in names; raises "unknown <key> <text>" for any other text.
static uint32_t get_code(lua_State *L, int t, const char *key, const char *const *names) {
  size_t len;
  const char *text = get_string(L, t, key, &len);
  int i = find_option(text, len, names);
  if (i < 0) luaL_error(L, "unknown %s %s", key, text);
  return static_cast<uint32_t>(i);
}

// Fills config from the option table at index 2, or raises with the first fault found.
static void read_ifconfig(lua_State *L, qm_net_ifconfig *config) {
  memset(config, 0, sizeof *config);
  const int top = lua_gettop(L);

  int ipc = sub_table(L, 2, "ip_config");
  get_ip_addr(L, ipc, "ip", &config->ip);
  get_ip_addr(L, ipc, "netmask", &config->netmask);
  config->mtu = get_int(L, ipc, "mtu");

  size_t zone_len;
  const char *zone = get_string(L, 2, "zone", &zone_len);
  if (name_is(zone, zone_len, "lan")) {
    config->zone = QM_NET_ZONE_LAN;
    qm_net_lan_config &lan = config->lan;
    int lt = sub_table(L, 2, "lan");
    int dhcp = sub_table(L, lt, "dhcp_config");
    lan.dhcp_enabled = get_boolean(L, dhcp, "enabled");
    if (lan.dhcp_enabled) {
      get_ip_addr(L, dhcp, "ip_start", &lan.ip_start);
      get_ip_addr(L, dhcp, "ip_end", &lan.ip_end);
      get_ip_addr(L, dhcp, "dns1", &lan.dns1);
      get_ip_addr(L, dhcp, "dns2", &lan.dns2);
      int lease = sub_table(L, dhcp, "leasetime");
      lan.lease_unit = get_code(L, lease, "unit", lease_units);
      lan.lease_amount = get_int(L, lease, "amount");
      if (lan.lease_amount < 0) luaL_error(L, "lease amount must be positive");
    }
    size_t len;
    const char *bridge = get_string(L, lt, "bridge_dev_name", &len);
    if (strlen(bridge) != len) luaL_error(L, "bridge_dev_name holds a NUL");
    memcpy(lan.bridge_dev_name, bridge,
           len < sizeof lan.bridge_dev_name ? len : sizeof lan.bridge_dev_name);
  } else if (name_is(zone, zone_len, "wan")) {
    config->zone = QM_NET_ZONE_WAN;
    qm_net_wan_config &wan = config->wan;
    int wt = sub_table(L, 2, "wan");
    wan.mode = get_code(L, wt, "mode", wan_modes);
    wan.data_timeout = get_int(L, wt, "data_timeout");
    if (wan.data_timeout < 0) luaL_error(L, "data_timeout must be positive");
    wan.dhcp = get_boolean(L, wt, "dhcp");
    if (!wan.dhcp) {
      get_ip_addr(L, wt, "gw", &wan.gw);
      get_ip_addr(L, wt, "dns1", &wan.dns1);
      get_ip_addr(L, wt, "dns2", &wan.dns2);
    }
  } else {
    luaL_error(L, "unknown zone type %s", zone);
  }
  lua_settop(L, top);
}

// ---- configuration and connection control ----

// Worker request of setConfig and interfaceSetEnabled.
struct net_req {
  sdkb::WorkHead head;
  char *name;  // in the record's allocation
  int32_t enabled;
  qm_net_ifconfig config;
};

struct net_set_config_req : net_req {
  static constexpr bool ordered = true;
  static int work(net_set_config_req *r) { return qm_net_set_config(r->name, &r->config); }
};

struct net_set_enabled_req : net_req {
  static constexpr bool ordered = true;
  static int work(net_set_enabled_req *r) {
    return qm_net_interface_set_enabled(r->name, r->enabled);
  }
};

static int _qm_net_set_config(lua_State *L) {
  size_t len;
  const char *name = check_name(L, 1, "interface name", &len);
  luaL_checktype(L, 2, LUA_TTABLE);
  qm_net_ifconfig config;
  read_ifconfig(L, &config);
  if (lua_type(L, 3) == LUA_TFUNCTION) {
    auto *r = sdkb::new_named_request<net_set_config_req>(L, 3, name, len);
    r->config = config;
    return sdkb::queue_request(L, r, sdkb::optional_fn);
  }
  return push_qm_status(L, qm_net_set_config(name, &config));
}

static int _qm_net_interface_set_enabled(lua_State *L) {
  size_t len;
  const char *name = check_name(L, 1, "interface name", &len);
  int32_t enabled = lua_toboolean(L, 2) ? 1 : 0;
  if (lua_type(L, 3) == LUA_TFUNCTION) {
    auto *r = sdkb::new_named_request<net_set_enabled_req>(L, 3, name, len);
    r->enabled = enabled;
    return sdkb::queue_request(L, r, sdkb::optional_fn);
  }
  return push_qm_status(L, qm_net_interface_set_enabled(name, enabled));
}

static int _qm_net_connect(lua_State *L) { return push_qm_status(L, qm_net_connect()); }

static int _qm_net_disconnect(lua_State *L) { return push_qm_status(L, qm_net_disconnect()); }

// ---- data counters ----

static int _qm_net_datacounter_set_enabled(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  int32_t flag = lua_type(L, 2) == LUA_TBOOLEAN && lua_toboolean(L, 2) ? 1 : 0;
  return push_qm_status(L, qm_net_datacounter_set_enabled(name, flag));
}

static int _qm_net_datacounter_reset_stats(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  return push_qm_status(L, qm_net_datacounter_reset_stats(name));
}

static int _qm_net_datacounter_get_enabled(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  int32_t flag = 0;
  int status = qm_net_datacounter_get_enabled(name, &flag);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  lua_pushinteger(L, flag);
  return 2;
}

static int _qm_net_datacounter_get_stats(lua_State *L) {
  const char *name = check_name(L, 1, "interface name");
  qm_net_datacounter_stats stats{};
  int status = qm_net_datacounter_get_stats(name, &stats);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  lua_createtable(L, 0, 4);
  lua_pushnumber(L, static_cast<lua_Number>(stats.rx_packets));
  lua_setfield(L, -2, "rx_packets");
  lua_pushnumber(L, static_cast<lua_Number>(stats.rx_bytes));
  lua_setfield(L, -2, "rx_bytes");
  lua_pushnumber(L, static_cast<lua_Number>(stats.tx_packets));
  lua_setfield(L, -2, "tx_packets");
  lua_pushnumber(L, static_cast<lua_Number>(stats.tx_bytes));
  lua_setfield(L, -2, "tx_bytes");
  return 2;
}

// ---- internet status events ----
// Every listener shares one SDK registration, made with the first listener and withdrawn
// with the last; status values cross in the module-wide queue drained whole.

namespace {

const char *const listener_mt = "qmnetint.proc";

struct net_listener {
  sdkb::ListenerLink link;  // first: the list hands listeners back by this address
  int ref;
  int active;
  int32_t last;  // the last status delivered to this listener
  int heard;     // 0 until the first delivery, so that any first value, -1 included, is heard
};

struct {
  int registered;
  int32_t status;
  qm_net_interface active_wan;
  int active_wan_valid;
  int announcing;  // an announcement is queued: later joiners are served by it too
  sdkb::ListenerList listeners;
} net_intstatus;

// A status value from the SDK, or the announcement queued for a listener that joins an
// active registration: it tells the listeners that have heard nothing yet the status as it
// stands when the announcement is reached, so that a value queued before it is never
// followed by a stale one.
struct net_status_el {
  int32_t value;
  int32_t announce;
};

sdkb::StaticQueue<net_status_el> net_status_q;

const char *internet_status_name(int32_t v) {
  switch (v) {
    case QM_NET_INTERNET_DISCONNECTED: return "disconnected";
    case QM_NET_INTERNET_CONNECTING: return "connecting";
    case QM_NET_INTERNET_CONNECTED: return "connected";
    case QM_NET_INTERNET_ON_DEMAND: return "on-demand";
    default: return "unknown";
  }
}

void _qm_net_internet_events_cb(int32_t status) { net_status_q.push({status, 0}); }

// The interface that carries a new connection: the first configured WAN-zone one.
void capture_active_wan() {
  uint32_t count = 0;
  qm_net_interface *list = nullptr;
  if (qm_net_get_interface_list(&count, &list) != QM_STATUS_OK) {
    net_intstatus.active_wan_valid = 0;
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    if ((list[i].status & QM_NET_IF_CONFIGURED) && list[i].config.zone == QM_NET_ZONE_WAN) {
      net_intstatus.active_wan = list[i];
      net_intstatus.active_wan_valid = 1;
      break;
    }
  }
  free(list);
}

// Calls every listener that pred accepts with the status v, in start order, those started
// by the calls included; each is marked before its call, so none hears a value twice.
template <class Pred>
void fan_out(sdkb::Wakeup *w, int32_t v, Pred pred) {
  lua_State *L = w->L;
  net_intstatus.listeners.fan_out_all([&](sdkb::ListenerLink *l) {
    auto *h = reinterpret_cast<net_listener *>(l);
    if (!pred(h)) return;
    h->last = v;
    h->heard = 1;
    sdkb::push_ref(L, h->ref);
    lua_pushstring(L, internet_status_name(v));
    sdkb::call_lua(w, 1);
  });
}

void deliver_status(sdkb::Wakeup *w, const net_status_el &el) {
  if (el.announce) {
    net_intstatus.announcing = 0;
    fan_out(w, net_intstatus.status, [](net_listener *h) { return !h->heard; });
    return;
  }
  int32_t v = el.value;
  net_intstatus.status = v;
  if (v == QM_NET_INTERNET_CONNECTED)
    capture_active_wan();
  else
    net_intstatus.active_wan_valid = 0;
  fan_out(w, v, [v](net_listener *h) { return !h->heard || h->last != v; });
}

void _qm_net_internet_events_async_cb(uv_async_t *a) { net_status_q.drain(a, deliver_status); }

}  // namespace

static int _qm_net_deregister_internet_events(lua_State *L) {
  auto *h = static_cast<net_listener *>(luaL_checkudata(L, 1, listener_mt));
  if (!h->active) return 0;
  sdkb::unref(L, h->ref);
  h->active = 0;
  net_intstatus.listeners.remove(&h->link);
  if (net_intstatus.listeners.empty()) {
    if (net_intstatus.registered) qm_net_deregister_internet_events();
    // Values still queued are dropped with the queue; a later first listener starts afresh.
    net_status_q.close([](net_status_el &) {});
    net_intstatus.announcing = 0;
    net_intstatus.registered = 0;
    // Nothing follows the connection while idle: a later registration must not report the
    // interface of this one before it has heard a status of its own.
    net_intstatus.active_wan_valid = 0;
  }
  return 0;
}

static int _qm_net_register_internet_events(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  // Until it is linked the handle is inert (active 0), so a raise on the way leaves nothing.
  auto *h = sdkb::new_handle<net_listener>(L, listener_mt, _qm_net_deregister_internet_events);
  h->ref = sdkb::ref_function(L, 1);
  bool first = !net_intstatus.registered;
  if (first && !net_status_q.is_open() && !net_status_q.open(L, _qm_net_internet_events_async_cb)) {
    sdkb::unref(L, h->ref);
    return luaL_error(L, "not enough memory");
  }
  h->active = 1;
  h->last = -1;
  net_intstatus.listeners.add(&h->link);
  if (first) {
    int32_t status = QM_NET_INTERNET_UNKNOWN;
    qm_net_get_internet_status(&status);
    net_status_q.push({status, 0});
    int rc = qm_net_register_internet_events(_qm_net_internet_events_cb);
    // Refused: the handle stays first (callers rely on it), then the status result; the
    // next registration tries again.
    if (rc != QM_STATUS_OK) return 1 + push_qm_status(L, rc);
    net_intstatus.registered = 1;
  } else if (!net_intstatus.announcing) {
    net_intstatus.announcing = net_status_q.push({0, 1});
  }
  return 1;
}

static int _qm_net_get_active_wan_interface(lua_State *L) {
  if (!net_intstatus.registered) return luaL_error(L, "registerInternetEvents not yet called");
  if (!net_intstatus.active_wan_valid) return 0;
  _qm_net_pushinterface(L, &net_intstatus.active_wan);
  return 1;
}

static const luaL_Reg R[] = {
    {"datacounterSetEnabled", _qm_net_datacounter_set_enabled},
    {"datacounterResetStats", _qm_net_datacounter_reset_stats},
    {"datacounterGetEnabled", _qm_net_datacounter_get_enabled},
    {"datacounterGetStats", _qm_net_datacounter_get_stats},
    {"registerInternetEvents", _qm_net_register_internet_events},
    {"deregisterInternetEvents", _qm_net_deregister_internet_events},
    {"interfaceSetEnabled", _qm_net_interface_set_enabled},
    {"getInterface", _qm_net_get_interface},
    {"setConfig", _qm_net_set_config},
    {"getInterfaceByType", _qm_net_get_interface_by_type},
    {"getActiveWanInterface", _qm_net_get_active_wan_interface},
    {"getInterfaceList", _qm_net_get_interface_list},
    {"connect", _qm_net_connect},
    {"disconnect", _qm_net_disconnect},
    {nullptr, nullptr},
};

void qmlib_net_init(lua_State *L) {
  memset(&net_intstatus, 0, sizeof net_intstatus);
  qmlib_add_subtable(L, "net", R, 14);
}

// Teardown: the one SDK registration is withdrawn and every listener detached (its
// finaliser then does nothing); values still queued are dropped.
void qmlib_net_free(lua_State *L) {
  while (sdkb::ListenerLink *l = net_intstatus.listeners.head) {
    auto *h = reinterpret_cast<net_listener *>(l);
    net_intstatus.listeners.remove(l);
    h->active = 0;
    sdkb::unref(L, h->ref);
  }
  net_intstatus.announcing = 0;
  if (net_intstatus.registered) qm_net_deregister_internet_events();
  net_intstatus.registered = 0;
  net_intstatus.active_wan_valid = 0;
  net_status_q.close([](net_status_el &) {});
}
