// Network area of the simulated gateway: a small router with a cellular uplink, a wired WAN
// port, a LAN bridge with a DHCP server and the wireless access point in it, a wireless
// client and an IPsec tunnel. Connecting drives the internet status from the SDK's event
// thread; data counters count while their interface is connected.
#include "net_state.hpp"
#include "store.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <thread>

namespace sim {

namespace {

using namespace std::chrono;

// The record starts zeroed, so its ipv6 flag stays 0 and A() prints the address as IPv4.
qm_ip_address ip4(const char *text) {
  qm_ip_address a{};
  inet_pton(AF_INET, text, a.addr);
  return a;
}

// Gives every interface an MTU of 1500; defaults() lowers it afterwards where needed.
qm_net_interface iface(const char *device, uint32_t type, uint32_t status) {
  qm_net_interface i{};
  put(i.device, device);
  i.type = type;
  i.status = status;
  i.config.mtu = 1500;
  return i;
}

void wan(qm_net_interface &i, const char *ip, const char *mask, const char *gw, const char *dns1,
         const char *dns2, bool dhcp, uint32_t mode = QM_NET_WAN_ALWAYS_ON) {
  i.config.zone = QM_NET_ZONE_WAN;
  i.config.ip = ip4(ip);
  i.config.netmask = ip4(mask);
  i.config.wan.mode = mode;
  i.config.wan.dhcp = dhcp;
  i.config.wan.gw = ip4(gw);
  i.config.wan.dns1 = ip4(dns1);
  i.config.wan.dns2 = ip4(dns2);
}

void lan(qm_net_interface &i, const char *ip, const char *mask, const char *bridge) {
  i.config.zone = QM_NET_ZONE_LAN;
  i.config.ip = ip4(ip);
  i.config.netmask = ip4(mask);
  put(i.config.lan.bridge_dev_name, bridge);
}

// Traffic while counting: about 12 Mbit/s down and 1 Mbit/s up.
qm_net_datacounter_stats traffic(uint64_t us) {
  // In the order rx packets, rx bytes, tx packets, tx bytes. One second (1,000,000 us) gives 2500
  // packets and 1,500,000 bytes down, 1000 packets and 125,000 bytes up.
  return {us * 5 / 2000, us * 3 / 2, us / 1000, us / 8};
}

Registry<qm_net_internet_events_cb> &internet_cbs() {
  static Registry<qm_net_internet_events_cb> &r = *new Registry<qm_net_internet_events_cb>;
  return r;
}

// finish_connect sleeps this long, so a poll in the meantime can see CONNECTING.
constexpr auto connect_time = milliseconds(10);

}  // namespace

// An address that cannot be formatted becomes an empty Value. The buffer has the IPv6 length,
// which also fits IPv4 text.
Value A(const qm_ip_address &a) {
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(a.ipv6 ? AF_INET6 : AF_INET, a.addr, text, sizeof text)) return Value{};
  return S(text);
}

void describe(Value &v, const qm_net_lan_config &l) {
  field(v, "dhcp_enabled", I(l.dhcp_enabled));
  field(v, "ip_start", A(l.ip_start));
  field(v, "ip_end", A(l.ip_end));
  field(v, "dns1", A(l.dns1));
  field(v, "dns2", A(l.dns2));
  field(v, "lease_amount", I(l.lease_amount));
  field(v, "lease_unit", I(l.lease_unit));
  field(v, "bridge_dev_name", F(l.bridge_dev_name));
}

void describe(Value &v, const qm_net_wan_config &w) {
  field(v, "mode", I(w.mode));
  field(v, "data_timeout", I(w.data_timeout));
  field(v, "dhcp", I(w.dhcp));
  field(v, "gw", A(w.gw));
  field(v, "dns1", A(w.dns1));
  field(v, "dns2", A(w.dns2));
}

void describe(Value &v, const qm_net_ifconfig &c) {
  field(v, "ip", A(c.ip));
  field(v, "netmask", A(c.netmask));
  field(v, "mtu", I(c.mtu));
  field(v, "zone", I(c.zone));
  // The zone decides which part is described; the other part is left out.
  if (c.zone == QM_NET_ZONE_LAN) field(v, "lan", Rec(c.lan));
  if (c.zone == QM_NET_ZONE_WAN) field(v, "wan", Rec(c.wan));
}

NetState::NetState() { defaults(); }

void NetState::defaults() {
  constexpr uint32_t up = QM_NET_IF_ENABLED | QM_NET_IF_CONFIGURED;
  interfaces.clear();

  // The order of the list matters: wan_uplink takes the first match, so wwan0 is preferred and
  // eth0 takes over when wwan0 is disabled.
  auto wwan0 = iface("wwan0", QM_NET_TYPE_WWAN, up | QM_NET_IF_CAN_CONNECT);
  wan(wwan0, "10.64.12.7", "255.255.255.252", "10.64.12.5", "10.11.12.13", "10.11.12.14", true);
  interfaces.push_back(wwan0);

  auto eth0 = iface("eth0", QM_NET_TYPE_NIC, up | QM_NET_IF_CAN_CONNECT);
  wan(eth0, "192.0.2.10", "255.255.255.0", "192.0.2.1", "192.0.2.53", "198.51.100.53", false);
  interfaces.push_back(eth0);

  // eth1 and wlan0 are members of br-lan and carry no address of their own; the bridge holds
  // 192.168.1.1.
  auto eth1 = iface("eth1", QM_NET_TYPE_NIC, up | QM_NET_IF_CONNECTED);
  lan(eth1, "0.0.0.0", "0.0.0.0", "br-lan");
  interfaces.push_back(eth1);

  auto wlan0 = iface("wlan0", QM_NET_TYPE_WLANAP, up | QM_NET_IF_CONNECTED);
  lan(wlan0, "0.0.0.0", "0.0.0.0", "br-lan");
  interfaces.push_back(wlan0);

  auto br = iface("br-lan", QM_NET_TYPE_BRIDGE, up | QM_NET_IF_CONNECTED);
  lan(br, "192.168.1.1", "255.255.255.0", "br-lan");
  br.config.lan.dhcp_enabled = 1;
  br.config.lan.ip_start = ip4("192.168.1.100");
  br.config.lan.ip_end = ip4("192.168.1.199");
  br.config.lan.dns1 = ip4("192.168.1.1");
  br.config.lan.dns2 = ip4("0.0.0.0");
  br.config.lan.lease_amount = 12;
  br.config.lan.lease_unit = QM_NET_LEASE_HOUR;
  interfaces.push_back(br);

  // In the WAN zone and already connected, but without CAN_CONNECT, so wan_uplink passes over it.
  auto wlan1 = iface("wlan1", QM_NET_TYPE_WLAN, up | QM_NET_IF_CONNECTED);
  wan(wlan1, "172.20.4.31", "255.255.252.0", "172.20.4.1", "172.20.4.1", "0.0.0.0", true,
      QM_NET_WAN_ON_DEMAND);
  wlan1.config.wan.data_timeout = 300;
  interfaces.push_back(wlan1);

  // Configured but neither enabled nor able to connect, so it is no uplink candidate either.
  auto ipsec0 = iface("ipsec0", QM_NET_TYPE_IPSEC, QM_NET_IF_CONFIGURED);
  wan(ipsec0, "10.8.0.2", "255.255.255.0", "10.8.0.1", "10.8.0.1", "0.0.0.0", false);
  ipsec0.config.mtu = 1400;
  interfaces.push_back(ipsec0);

  counters.clear();
  // wwan0 is the one counter that starts enabled; settle creates the others, disabled, when it
  // first meets their interface.
  counters["wwan0"].enabled = true;
  internet = QM_NET_INTERNET_DISCONNECTED;
  active.clear();
  // Incremented rather than set back to 0, so that a connect still pending from before the reset
  // finds a different number and stops: if it took 4, it now meets 5.
  generation++;
  latency_ms = 3;
}

// The pointer goes into the interfaces vector, so it is good only while the mutex is held and the
// list is not rebuilt. Unknown names give null.
qm_net_interface *NetState::find(std::string_view name) {
  for (auto &i : interfaces)
    if (std::string_view(i.device, strnlen(i.device, sizeof i.device)) == name) return &i;
  return nullptr;
}

// CAN_CONNECT is required besides the enabled and configured flags, and the zone must be WAN. Null
// means that no interface qualifies at the moment.
qm_net_interface *NetState::wan_uplink() {
  constexpr uint32_t need = QM_NET_IF_ENABLED | QM_NET_IF_CONFIGURED | QM_NET_IF_CAN_CONNECT;
  for (auto &i : interfaces)
    if ((i.status & need) == need && i.config.zone == QM_NET_ZONE_WAN) return &i;
  return nullptr;
}

// Time is booked under the old running flag before that flag is worked out anew, so this belongs
// right after a status change, at the same moment. A counter running since 0 s whose interface
// drops at 2 s gets 2,000,000 us added here and then stops.
void NetState::settle() {
  auto now = steady_clock::now();
  for (auto &i : interfaces) {
    auto &c = counters[std::string(i.device, strnlen(i.device, sizeof i.device))];
    if (c.running) c.counted_us += duration_cast<microseconds>(now - c.since).count();
    c.running = c.enabled && (i.status & QM_NET_IF_CONNECTED);
    c.since = now;
  }
}

// Adds the traffic for the time booked so far to the base and does not look at the clock; call
// settle first for current numbers.
qm_net_datacounter_stats NetState::stats(const std::string &name) {
  auto &c = counters[name];
  auto t = traffic(c.counted_us);
  return {c.base.rx_packets + t.rx_packets, c.base.rx_bytes + t.rx_bytes,
          c.base.tx_packets + t.tx_packets, c.base.tx_bytes + t.tx_bytes};
}

NetState &net_state() {
  static NetState &s = *new NetState;
  return s;
}

void report_internet(int32_t status) {
  internet_cbs().fire([status](auto &e) { e.fn(status); });
}

void call_latency() {
  int ms;
  {
    auto &s = net_state();
    std::lock_guard<std::mutex> g(s.m);
    // Copied under the lock but slept outside it, so a slow call does not hold up other threads.
    // Callers must not hold the mutex.
    ms = s.latency_ms;
  }
  if (ms > 0) std::this_thread::sleep_for(milliseconds(ms));
}

static ResetHook reset_net = reset_to_defaults(net_state);

// Per interface: its configuration (the SDK's record) and its enabled and configured flags.
static void save_net(StoredRows &rows) {
  auto &s = net_state();
  std::lock_guard<std::mutex> g(s.m);
  // The CONNECTED flag is not among the rows, so a live connection is not carried over by a save
  // and load.
  for (auto &i : s.interfaces) {
    std::string p = F(i.device).s + ".";
    rows.emplace_back(p + "config", stored_record(i.config));
    rows.emplace_back(p + "enabled", stored_int((i.status & QM_NET_IF_ENABLED) != 0));
    rows.emplace_back(p + "configured", stored_int((i.status & QM_NET_IF_CONFIGURED) != 0));
  }
}

static void load_net(const StoredRows &rows) {
  auto &s = net_state();
  std::lock_guard<std::mutex> g(s.m);
  for (auto &[name, v] : rows) {
    // Splitting at the last dot keeps dots in a device name intact: "eth0.5.config" would give
    // "eth0.5" and "config". Rows without a dot or for an unknown interface are skipped.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    qm_net_interface *i = s.find(name.substr(0, dot));
    if (!i) continue;
    std::string_view what = std::string_view(name).substr(dot + 1);
    auto flag = [&](uint32_t bit) {
      // A value of the wrong kind leaves the flag as it was.
      if (v.kind != Stored::Int) return;
      i->status = v.i ? i->status | bit : i->status & ~bit;
    };
    if (what == "config") stored_record(v, i->config);
    if (what == "enabled") flag(QM_NET_IF_ENABLED);
    if (what == "configured") flag(QM_NET_IF_CONFIGURED);
  }
  // An interface may be connected by default yet stored as disabled, and a disabled one must not
  // stay connected. The settle that follows stops its counter.
  for (auto &i : s.interfaces)
    if (!(i.status & QM_NET_IF_ENABLED)) i.status &= ~QM_NET_IF_CONNECTED;
  s.settle();
}

static StoredArea stored_net("net", save_net, load_net);

}  // namespace sim

using sim::I;
using sim::Rec;
using sim::S;

namespace {

// The caller gets a heap copy, detached from the state. An empty list is a success with count 0
// and a null pointer; on a failed allocation neither output is written.
int copy_list(std::vector<qm_net_interface> list, uint32_t *count, qm_net_interface **out) {
  qm_net_interface *p = nullptr;
  if (!list.empty()) {
    p = static_cast<qm_net_interface *>(calloc(list.size(), sizeof *p));
    if (!p) return QM_STATUS_RESOURCE_UNAVAILABLE;
    memcpy(p, list.data(), list.size() * sizeof *p);
  }
  *count = static_cast<uint32_t>(list.size());
  *out = p;
  return QM_STATUS_OK;
}

// Connects the uplink after the time a real connection takes, unless a disconnect or a newer
// connect came first.
void finish_connect(uint64_t gen) {
  std::this_thread::sleep_for(sim::connect_time);
  auto &s = sim::net_state();
  int32_t result;
  {
    std::lock_guard<std::mutex> g(s.m);
    // A different number means a disconnect, reset or newer connect came during the sleep. If this
    // connect took 7 and a disconnect made it 8, the step ends without touching the state or
    // reporting.
    if (s.generation != gen) return;
    // Looked up again, because the interface may have been disabled during the sleep: while
    // connecting, active is empty, so disabling does not change the generation. With no uplink
    // left the attempt ends as DISCONNECTED.
    qm_net_interface *up = s.wan_uplink();
    if (up) {
      up->status |= QM_NET_IF_CONNECTED;
      s.active.assign(up->device, strnlen(up->device, sizeof up->device));
      s.internet = QM_NET_INTERNET_CONNECTED;
    } else {
      s.internet = QM_NET_INTERNET_DISCONNECTED;
    }
    // Starts the uplink's counter, if enabled, now that the CONNECTED flag is set.
    s.settle();
    result = s.internet;
  }
  // Reported after the lock is released, so a callback can call the network functions, which take
  // the same mutex.
  sim::report_internet(result);
}

// Drops the connection; the caller holds the state's mutex. Returns whether it was up.
bool drop_connection(sim::NetState &s) {
  // Done before the early return, so a connect step that is still waiting becomes stale in any
  // case.
  s.generation++;
  if (s.internet == QM_NET_INTERNET_DISCONNECTED) return false;
  // While still CONNECTING, active is empty and find gives null, so there is no flag to clear.
  // That case still returns true, and the callers then report DISCONNECTED.
  if (auto *i = s.find(s.active)) i->status &= ~QM_NET_IF_CONNECTED;
  s.active.clear();
  s.internet = QM_NET_INTERNET_DISCONNECTED;
  s.settle();
  return true;
}

}  // namespace

extern "C" {

int qm_net_get_interface_list(uint32_t *count, qm_net_interface **list) {
  SIM_ENTER();
  SIM_STORED();
  if (!count || !list) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::net_state();
  std::lock_guard<std::mutex> g(s.m);
  return copy_list(s.interfaces, count, list);
}

int qm_net_get_interface_by_type(int type, uint32_t *count, qm_net_interface **list) {
  SIM_ENTER(I(type));
  SIM_STORED();
  // A valid type that no interface has is not an error; it gives an empty list.
  if (!count || !list || type < QM_NET_TYPE_WWAN || type > QM_NET_TYPE_IPSEC)
    return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::net_state();
  std::lock_guard<std::mutex> g(s.m);
  std::vector<qm_net_interface> of_type;
  for (auto &i : s.interfaces)
    if (i.type == static_cast<uint32_t>(type)) of_type.push_back(i);
  return copy_list(std::move(of_type), count, list);
}

int qm_net_get_interface(const char *name, qm_net_interface **out) {
  SIM_ENTER(S(name));
  SIM_STORED();
  if (!name || !out) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::net_state();
  std::lock_guard<std::mutex> g(s.m);
  qm_net_interface *i = s.find(name);
  if (!i) return QM_STATUS_INVALID_PARAMETER;
  // The caller gets its own copy, which later changes to the interface do not reach.
  auto *p = static_cast<qm_net_interface *>(malloc(sizeof(qm_net_interface)));
  if (!p) return QM_STATUS_RESOURCE_UNAVAILABLE;
  *p = *i;
  *out = p;
  return QM_STATUS_OK;
}

int qm_net_set_config(const char *name, const qm_net_ifconfig *config) {
  SIM_ENTER(S(name), config ? Rec(*config) : sim::Value{});
  // Waits before the arguments are checked, so a rejected call takes as long as an accepted one.
  sim::call_latency();
  if (!name || !config) return QM_STATUS_INVALID_PARAMETER;
  if (config->zone > QM_NET_ZONE_WAN) return QM_STATUS_INVALID_PARAMETER;
  // Just the part that the zone selects is checked; values in the other part are ignored.
  if (config->zone == QM_NET_ZONE_LAN && config->lan.lease_unit > QM_NET_LEASE_DAY)
    return QM_STATUS_INVALID_PARAMETER;
  if (config->zone == QM_NET_ZONE_WAN && config->wan.mode > QM_NET_WAN_ON_DEMAND)
    return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  auto &s = sim::net_state();
  {
    std::lock_guard<std::mutex> g(s.m);
    qm_net_interface *i = s.find(name);
    if (!i) return QM_STATUS_INVALID_PARAMETER;
    // Replaces the whole configuration, zone included, and can thereby change which interface
    // wan_uplink picks.
    i->config = *config;
    i->status |= QM_NET_IF_CONFIGURED;
  }
  // Runs after the block has released the mutex, because save_net takes it too.
  return sim::persist("net");
}

int qm_net_interface_set_enabled(const char *name, int32_t enabled) {
  SIM_ENTER(S(name), I(enabled));
  sim::call_latency();
  if (!name) return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  auto &s = sim::net_state();
  bool dropped = false;
  {
    std::lock_guard<std::mutex> g(s.m);
    qm_net_interface *i = s.find(name);
    if (!i) return QM_STATUS_INVALID_PARAMETER;
    if (enabled) {
      // Enabling sets this flag alone; it does not bring back the CONNECTED flag that disabling
      // cleared.
      i->status |= QM_NET_IF_ENABLED;
    } else {
      // Switching off the interface that carries the connection ends the connection.
      if (s.active == name) dropped = drop_connection(s);
      // CONNECTED is cleared here too, since an interface can be connected without carrying the
      // internet connection, as eth1 is. The settle after it books the time up to now and stops
      // the counter.
      i->status &= ~(QM_NET_IF_ENABLED | QM_NET_IF_CONNECTED);
      s.settle();
    }
  }
  // Posted so that callbacks run on the SDK's thread rather than inside this call, and done even
  // if the persist below fails.
  if (dropped) sim::post([] { sim::report_internet(QM_NET_INTERNET_DISCONNECTED); });
  return sim::persist("net");
}

int qm_net_connect(void) {
  SIM_ENTER();
  auto &s = sim::net_state();
  uint64_t gen;
  {
    std::lock_guard<std::mutex> g(s.m);
    // Connecting again while connected or connecting succeeds without a second attempt or event.
    if (s.internet == QM_NET_INTERNET_CONNECTED || s.internet == QM_NET_INTERNET_CONNECTING)
      return QM_STATUS_OK;
    // Without an uplink the call fails at once: no state changes and no event follows.
    if (!s.wan_uplink()) return QM_STATUS_RESOURCE_UNAVAILABLE;
    // The step posted below carries this number, and finish_connect compares it to see whether it
    // is still the latest.
    gen = ++s.generation;
    s.internet = QM_NET_INTERNET_CONNECTING;
  }
  // Both reports come from one task, so CONNECTING reaches the callbacks before the outcome does.
  sim::post([gen] {
    sim::report_internet(QM_NET_INTERNET_CONNECTING);
    finish_connect(gen);
  });
  return QM_STATUS_OK;
}

int qm_net_disconnect(void) {
  SIM_ENTER();
  auto &s = sim::net_state();
  std::lock_guard<std::mutex> g(s.m);
  // Succeeds even when nothing was up, but then sends no event. A connect in progress is cancelled
  // and reported as DISCONNECTED.
  if (drop_connection(s)) sim::post([] { sim::report_internet(QM_NET_INTERNET_DISCONNECTED); });
  return QM_STATUS_OK;
}

int qm_net_get_internet_status(int32_t *status) {
  SIM_ENTER();
  if (!status) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::net_state();
  std::lock_guard<std::mutex> g(s.m);
  *status = s.internet;
  return QM_STATUS_OK;
}

int qm_net_register_internet_events(qm_net_internet_events_cb cb) {
  SIM_ENTER();
  if (!cb) return QM_STATUS_INVALID_PARAMETER;
  // The callback takes just the status, so there is no context to register.
  return sim::internet_cbs().add(cb, nullptr);
}

int qm_net_deregister_internet_events(void) {
  SIM_ENTER();
  // The predicate matches every entry, so this removes all internet callbacks at once.
  return sim::internet_cbs().remove_if([](auto &) { return true; });
}

int qm_net_datacounter_set_enabled(const char *name, int32_t enabled) {
  SIM_ENTER(S(name), I(enabled));
  if (!name) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::net_state();
  std::lock_guard<std::mutex> g(s.m);
  if (!s.find(name)) return QM_STATUS_INVALID_PARAMETER;
  // Books the time so far under the old setting; the second settle then applies the new flag and
  // starts or stops the counter.
  s.settle();
  s.counters[name].enabled = enabled != 0;
  s.settle();
  return QM_STATUS_OK;
}

int qm_net_datacounter_reset_stats(const char *name) {
  SIM_ENTER(S(name));
  if (!name) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::net_state();
  std::lock_guard<std::mutex> g(s.m);
  if (!s.find(name)) return QM_STATUS_INVALID_PARAMETER;
  // Moves the counter's start to now before zeroing. Without it, time not yet booked would
  // reappear after the reset: 5 s of it would show as 7,500,000 bytes received.
  s.settle();
  auto &c = s.counters[name];
  c.base = {};
  c.counted_us = 0;
  return QM_STATUS_OK;
}

int qm_net_datacounter_get_enabled(const char *name, int32_t *enabled) {
  SIM_ENTER(S(name));
  if (!name || !enabled) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::net_state();
  std::lock_guard<std::mutex> g(s.m);
  // Checked first because the lookup below creates a missing counter, which must not happen for an
  // unknown name. A counter created that way reads as disabled.
  if (!s.find(name)) return QM_STATUS_INVALID_PARAMETER;
  *enabled = s.counters[name].enabled;
  return QM_STATUS_OK;
}

int qm_net_datacounter_get_stats(const char *name, qm_net_datacounter_stats *stats) {
  SIM_ENTER(S(name));
  if (!name || !stats) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::net_state();
  std::lock_guard<std::mutex> g(s.m);
  if (!s.find(name)) return QM_STATUS_INVALID_PARAMETER;
  // Brings the counted time up to this moment, which stats itself does not do.
  s.settle();
  *stats = s.stats(name);
  return QM_STATUS_OK;
}
}
