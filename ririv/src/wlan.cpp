// Wireless LAN of the simulated gateway: the access point wlan0 and the station wlan1, which
// is connected to the depot's network. The AP's settings can be set and read back; the
// settings calls take the time that the SDK's worker-capable calls take.
#include "net_state.hpp"
#include "store.hpp"
#include "wlan_state.hpp"

#include <cctype>
#include <cstdlib>

namespace sim {

// Keeps the wireless settings in one mutex-guarded state object and serves them through the C
// calls at the end. A setter checks its arguments, finds or creates the access point under the
// lock, changes it, and calls persist once the lock is released; a getter copies values out under
// the same lock. The stored area turns access points into named rows and reads them back over what
// the state already holds. Stations come from the defaults and are not stored.
void describe(Value &v, const qm_wlan_auth_params &p) {
  field(v, "type", I(p.type));
  field(v, "password", Secret(F(p.password)));
}

WlanState::WlanState() { defaults(); }

// Takes no lock itself. Clearing the map first also drops entries that find_ap has added, so wlan0
// is the one access point left.
void WlanState::defaults() {
  aps.clear();
  AccessPoint ap;
  ap.ssid = "GW7200-4817";
  ap.flag = 1;
  ap.channel = 6;
  ap.auth.type = QM_WLAN_AUTH_WPA2_PSK;
  put(ap.auth.password, "tarnwick-4817");
  aps["wlan0"] = ap;

  stations.clear();
  qm_wlan_network n{};
  put(n.ssid, "Depot-North");
  n.auth = QM_WLAN_AUTH_WPA_WPA2_PSK;
  n.channel = 11;
  n.signal = 62;
  stations["wlan1"] = n;
}

// The object is allocated once and not deleted, so a thread still running at exit can go on using
// its mutex and maps.
WlanState &wlan_state() {
  static WlanState &s = *new WlanState;
  return s;
}

static ResetHook reset_wlan = reset_to_defaults(wlan_state);

// Per access point: SSID and its flag, channel, authentication type and password.
static void save_wlan(StoredRows &rows) {
  auto &w = wlan_state();
  std::lock_guard<std::mutex> g(w.m);
  for (auto &[name, ap] : w.aps) {
    std::string p = name + ".";
    rows.emplace_back(p + "ssid", stored_text(ap.ssid));
    rows.emplace_back(p + "flag", stored_int(ap.flag));
    rows.emplace_back(p + "channel", stored_int(ap.channel));
    rows.emplace_back(p + "auth", stored_int(ap.auth.type));
    rows.emplace_back(p + "password", stored_text(F(ap.auth.password).s));
  }
}

static void load_wlan(const StoredRows &rows) {
  auto &w = wlan_state();
  std::lock_guard<std::mutex> g(w.m);
  for (auto &[name, v] : rows) {
    // Splitting at the last dot lets an interface name hold dots itself: "wlan0.1.ssid" gives
    // "wlan0.1" and "ssid".
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    auto it = w.aps.find(std::string_view(name).substr(0, dot));
    // Loading changes access points that are already in the map and adds none.
    if (it == w.aps.end()) continue;
    AccessPoint &ap = it->second;
    std::string_view what = std::string_view(name).substr(dot + 1);
    // The kind is checked before the value is read, so a row whose kind does not fit its setting
    // leaves the current value alone.
    if (v.kind == Stored::Text) {
      if (what == "ssid") ap.ssid = v.s;
      if (what == "password") put(ap.auth.password, v.s);
    } else if (v.kind == Stored::Int) {
      if (what == "flag") ap.flag = static_cast<uint8_t>(v.i);
      if (what == "channel") ap.channel = static_cast<uint16_t>(v.i);
      if (what == "auth") ap.auth.type = static_cast<int32_t>(v.i);
    }
  }
}

static StoredArea stored_wlan("wlan", save_wlan, load_wlan);

}  // namespace sim

using sim::I;
using sim::Rec;
using sim::S;

namespace {

// The access point called name: a configured one, or a fresh one for any other interface
// of the access-point type.
sim::AccessPoint *find_ap(sim::WlanState &w, const char *name) {
  // Call this with w.m held, and keep it held while using the result, because defaults() empties
  // the map. The network state's lock is taken inside it, so the order is wlan first, then net;
  // taking the two the other way round elsewhere could deadlock.
  if (!name) return nullptr;
  auto it = w.aps.find(std::string_view(name));
  if (it != w.aps.end()) return &it->second;
  auto &n = sim::net_state();
  std::lock_guard<std::mutex> g(n.m);
  qm_net_interface *i = n.find(name);
  if (!i || i->type != QM_NET_TYPE_WLANAP) return nullptr;
  // Inserts an entry with an empty SSID and channel 0. The getters come through here too, so a
  // mere read can add one. Map nodes do not move, so pointers to other entries stay valid.
  return &w.aps[name];
}

bool valid_channel(uint16_t c) {
  // This is a range check, not a list of real channels: 15 to 35 fail, while any number from 36 to
  // 177 passes.
  return c == 0 /* automatic */ || (c >= 1 && c <= 14) || (c >= 36 && c <= 177);
}

bool all_hex(std::string_view s) {
  // The unsigned type matters: isxdigit is undefined for the negative values a plain char can
  // hold. An empty text passes, so callers test the length first.
  for (unsigned char c : s)
    if (!isxdigit(c)) return false;
  return true;
}

// What an access point accepts as its key for each kind of authentication.
bool valid_password(int32_t type, std::string_view pw) {
  // Length decides first, and hex digits matter just for the raw-key lengths. A 12-character key
  // fails for WEP but passes for WPA2-PSK; a 64-character one passes for PSK if it is all hex.
  switch (type) {
    case QM_WLAN_AUTH_OPEN: return true;
    case QM_WLAN_AUTH_WEP:
      return pw.size() == 5 || pw.size() == 13 ||
             ((pw.size() == 10 || pw.size() == 26) && all_hex(pw));
    case QM_WLAN_AUTH_WPA_PSK:
    case QM_WLAN_AUTH_WPA2_PSK:
    case QM_WLAN_AUTH_WPA_WPA2_PSK:
      return (pw.size() >= 8 && pw.size() <= 63) || (pw.size() == 64 && all_hex(pw));
    case QM_WLAN_AUTH_WPA_ENT:
    case QM_WLAN_AUTH_WPA2_ENT:
    case QM_WLAN_AUTH_WPA_WPA2_ENT: return pw.size() <= 64;  // a RADIUS secret
    default: return false;
  }
}

}  // namespace

extern "C" {

int qm_wlan_sta_get_connected_network(const char *name, qm_wlan_network *network) {
  SIM_ENTER(S(name));
  if (!name || !network) return QM_STATUS_INVALID_PARAMETER;
  auto &w = sim::wlan_state();
  std::lock_guard<std::mutex> g(w.m);
  auto it = w.stations.find(std::string_view(name));
  // A name that is no station at all gets the same answer as a station without a network.
  if (it == w.stations.end()) return QM_STATUS_RESOURCE_UNAVAILABLE;
  *network = it->second;
  return QM_STATUS_OK;
}

int qm_wlan_ap_set_ssid(const char *name, const char *ssid, uint8_t flag) {
  SIM_ENTER(S(name), S(ssid), I(flag));
  sim::call_latency();
  // The limit is 32 bytes, not characters, so a two-byte UTF-8 letter counts twice. A null name is
  // left to find_ap, which turns it down.
  if (!ssid || !*ssid || strlen(ssid) > 32) return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  auto &w = sim::wlan_state();
  {
    std::lock_guard<std::mutex> g(w.m);
    sim::AccessPoint *ap = find_ap(w, name);
    if (!ap) return QM_STATUS_INVALID_PARAMETER;
    ap->ssid = ssid;
    ap->flag = flag;
  }
  // The lock has ended by now because save_wlan takes the same mutex, which a thread cannot lock
  // twice.
  return sim::persist("wlan");
}

int qm_wlan_ap_get_ssid(const char *name, char **ssid, uint8_t *flag) {
  SIM_ENTER(S(name));
  SIM_STORED();
  sim::call_latency();
  if (!ssid || !flag) return QM_STATUS_INVALID_PARAMETER;
  auto &w = sim::wlan_state();
  std::lock_guard<std::mutex> g(w.m);
  sim::AccessPoint *ap = find_ap(w, name);
  if (!ap) return QM_STATUS_INVALID_PARAMETER;
  // An access point that was never given an SSID reports none.
  *ssid = ap->ssid.empty() ? nullptr : sim::dup(ap->ssid);
  *flag = ap->flag;
  return QM_STATUS_OK;
}

int qm_wlan_ap_set_channel(const char *name, uint16_t channel) {
  SIM_ENTER(S(name), I(channel));
  if (!valid_channel(channel)) return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  auto &w = sim::wlan_state();
  {
    std::lock_guard<std::mutex> g(w.m);
    sim::AccessPoint *ap = find_ap(w, name);
    if (!ap) return QM_STATUS_INVALID_PARAMETER;
    ap->channel = channel;
  }
  return sim::persist("wlan");
}

int qm_wlan_ap_get_channel(const char *name, uint16_t *channel) {
  SIM_ENTER(S(name));
  SIM_STORED();
  if (!channel) return QM_STATUS_INVALID_PARAMETER;
  auto &w = sim::wlan_state();
  std::lock_guard<std::mutex> g(w.m);
  sim::AccessPoint *ap = find_ap(w, name);
  if (!ap) return QM_STATUS_INVALID_PARAMETER;
  *channel = ap->channel;
  return QM_STATUS_OK;
}

int qm_wlan_ap_set_auth_params(const char *name, const qm_wlan_auth_params *params) {
  SIM_ENTER(S(name), params ? Rec(*params) : sim::Value{});
  sim::call_latency();
  if (!params) return QM_STATUS_INVALID_PARAMETER;
  // strnlen stops at the end of the field, so a password that fills it without a NUL is still read
  // within bounds.
  std::string_view pw(params->password, strnlen(params->password, sizeof params->password));
  // Type and password are judged as a pair before anything changes, so a refused call leaves the
  // old settings whole.
  if (!valid_password(params->type, pw)) return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  auto &w = sim::wlan_state();
  {
    std::lock_guard<std::mutex> g(w.m);
    sim::AccessPoint *ap = find_ap(w, name);
    if (!ap) return QM_STATUS_INVALID_PARAMETER;
    // Zeroing the whole struct first keeps the tail of a longer earlier password from staying
    // behind the new one.
    ap->auth = qm_wlan_auth_params{};
    ap->auth.type = params->type;
    sim::put(ap->auth.password, pw);
  }
  return sim::persist("wlan");
}

int qm_wlan_ap_get_auth_params(const char *name, qm_wlan_auth_params *params) {
  SIM_ENTER(S(name));
  SIM_STORED();
  sim::call_latency();
  if (!params) return QM_STATUS_INVALID_PARAMETER;
  auto &w = sim::wlan_state();
  std::lock_guard<std::mutex> g(w.m);
  sim::AccessPoint *ap = find_ap(w, name);
  if (!ap) return QM_STATUS_INVALID_PARAMETER;
  *params = ap->auth;
  return QM_STATUS_OK;
}
}
