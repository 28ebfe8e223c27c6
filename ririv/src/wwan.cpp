// The cellular modem of the simulated gateway: wwan0 with two SIM profiles (a home SIM and a
// roaming one), a registration that goes through searching to registered whenever the
// modem reboots or changes SIM, reported to the registration-state callbacks from the SDK's
// event thread, and per-device packet-data settings.
#include "net_state.hpp"
#include "store.hpp"
#include "wwan_state.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace sim {

// Models one modem whose identity, signal, registration and settings sit in a single mutex-guarded
// state. Queries copy from it under the lock, with most of them first checking the device name and
// some also that the modem is up and on a network. A reboot or a change of SIM posts a job that
// walks the registration from dropped through searching to its final state, and each step is
// reported to the callbacks after the lock is released. What the final state is depends on the SIM
// in use. Packet-data settings, SMSC and SIM choice are saved as rows, and loading them works out
// the registration anew.
void describe(Value &v, const qm_wwan_network_settings &s) {
  field(v, "apn", F(s.apn));
  field(v, "usr", F(s.usr));
  field(v, "pwd", Secret(F(s.pwd)));
  field(v, "auth", I(s.auth));
}

WwanState::WwanState() { defaults(); }

// Builds a fresh Modem and assigns it whole, so fields not named here, such as the up flag and the
// timings, return to their initialisers. Takes no lock itself.
void WwanState::defaults() {
  Modem d;
  d.device = "wwan0";
  d.imei = "358471092145631";
  d.meid = "A1000049B3C2D7";
  d.serial = "MC7455-2611-0048";
  d.rssi = -71;
  d.ecio = -6;

  SimProfile &home = d.sims[0];
  home.imsi = "240071234567890";
  home.iccid = "89460712035581274037";
  home.phone = "+46708251358";
  home.network_name = "Nordtel";
  home.plmn = 24007;
  home.system_type = QM_WWAN_SYS_LTE;
  home.lac = 0x2B1A;
  home.tac = 0x2B1A;
  home.cell_id = 0x01A2C30F;

  // A German SIM roaming on a Swedish network.
  SimProfile &travel = d.sims[1];
  travel.imsi = "262019876543210";
  travel.iccid = "89490221140763952086";
  travel.phone = "+4915112345678";
  travel.network_name = "Skarvnet";
  travel.plmn = 24008;
  travel.system_type = QM_WWAN_SYS_WCDMA | QM_WWAN_SYS_HSPA;
  // This flag decides between roaming and registered in registered_state(), while roaming_flag is
  // just the value handed out with the network information.
  travel.roaming = true;
  travel.roaming_flag = 1;
  travel.home = 0;
  travel.preferred = 0;
  travel.lac = 0x0C85;
  travel.tac = 0;
  travel.cell_id = 0x0051E2A4;

  put(d.apn.apn, "online.nordtel");
  d.apn.auth = QM_WWAN_AUTH_AUTO;
  d.smsc = "+46708990000";
  modem = d;
  // Must follow the assignment above, since registered_state() reads the SIM in use from modem.
  // With SIM 1 the result is registered, on LTE.
  modem.reg = registered_state();
  signal_turn = 0;
  outbox.clear();
}

// The pointer leads into modem.sims, so use it while holding the lock. Callers must expect null,
// because sim_in_use can hold a value that is neither SIM.
const SimProfile *WwanState::sim() const {
  if (modem.sim_in_use == QM_WWAN_SIM_1) return &modem.sims[0];
  if (modem.sim_in_use == QM_WWAN_SIM_2) return &modem.sims[1];
  return nullptr;
}

qm_wwan_reg_state WwanState::registered_state() const {
  qm_wwan_reg_state r{};
  const SimProfile *p = sim();
  // Without a usable SIM both domains are denied and the network name stays blank from the zeroed
  // struct.
  if (!p) {
    r.cs_state = r.ps_state = QM_WWAN_DENIED;
    r.system_type = QM_WWAN_SYS_NONE;
    return r;
  }
  r.cs_state = r.ps_state = p->roaming ? QM_WWAN_ROAMING : QM_WWAN_REGISTERED;
  r.system_type = p->system_type;
  put(r.network_name, p->network_name);
  return r;
}

// Allocated once and not deleted, so the event thread can still use it while the process exits.
WwanState &wwan_state() {
  static WwanState &s = *new WwanState;
  return s;
}

static ResetHook reset_wwan = reset_to_defaults(wwan_state);

// The modem's packet-data settings, its SMSC and the SIM choice (and the SIM it took).
static void save_wwan(StoredRows &rows) {
  auto &s = wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  const qm_wwan_network_settings &apn = s.modem.apn;
  rows.emplace_back("apn", stored_text(F(apn.apn).s));
  rows.emplace_back("apn.usr", stored_text(F(apn.usr).s));
  rows.emplace_back("apn.pwd", stored_text(F(apn.pwd).s));
  rows.emplace_back("apn.auth", stored_int(apn.auth));
  rows.emplace_back("smsc", stored_text(s.modem.smsc));
  rows.emplace_back("sim_choice", stored_int(s.modem.sim_choice));
  rows.emplace_back("sim_in_use", stored_int(s.modem.sim_in_use));
}

static void load_wwan(const StoredRows &rows) {
  auto &s = wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  qm_wwan_network_settings &apn = s.modem.apn;
  for (auto &[name, v] : rows) {
    // Rows with an unknown name, or with a kind that does not fit the name, are ignored and the
    // current value stays.
    if (v.kind == Stored::Text) {
      if (name == "apn") put(apn.apn, v.s);
      if (name == "apn.usr") put(apn.usr, v.s);
      if (name == "apn.pwd") put(apn.pwd, v.s);
      if (name == "smsc") s.modem.smsc = v.s;
    } else if (v.kind == Stored::Int) {
      if (name == "apn.auth") apn.auth = static_cast<int32_t>(v.i);
      if (name == "sim_choice") s.modem.sim_choice = static_cast<int32_t>(v.i);
      if (name == "sim_in_use") s.modem.sim_in_use = static_cast<int32_t>(v.i);
    }
  }
  // The last bytes of each text stay NUL, as the setters keep them.
  apn.apn[sizeof apn.apn - 1] = apn.usr[sizeof apn.usr - 1] = apn.pwd[sizeof apn.pwd - 1] = 0;
  // Comes after the loop because it depends on the sim_in_use just loaded: a stored SIM 2 gives
  // roaming. The state is set directly, with no searching phase and no callback.
  s.modem.reg = s.registered_state();
}

static StoredArea stored_wwan("wwan", save_wwan, load_wwan);

namespace {

Registry<qm_wwan_reg_state_cb> &reg_cbs() {
  static Registry<qm_wwan_reg_state_cb> &r = *new Registry<qm_wwan_reg_state_cb>;
  return r;
}

// Sets the modem's state (under the lock) and reports it.
void step(const std::function<void(WwanState &)> &change) {
  // The device name and state are copied under the lock and reported after it. A callback may
  // therefore call back into functions such as qm_wwan_get_reg_state, which would deadlock if the
  // mutex were still held.
  auto &s = wwan_state();
  std::string device;
  qm_wwan_reg_state state;
  {
    std::lock_guard<std::mutex> g(s.m);
    change(s);
    device = s.modem.device;
    state = s.modem.reg;
  }
  report_reg_state(device, state);
}

void pause_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// The callbacks get pointers to the caller's device and state, so a callback that wants to keep
// either must copy it. Do not hold the state's mutex here, for the reason given in step().
void report_reg_state(const std::string &device, const qm_wwan_reg_state &state) {
  reg_cbs().fire_if([&](auto &e) { return e.sel == device; },
                    [&](auto &e) { e.fn(device.c_str(), &state, e.ctx); });
}

void reregister(bool reboot) {
  int down_ms, search_ms;
  {
    auto &s = wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    // Cleared here and not in the posted job, so that queries are busy, and a second reboot is
    // refused, as soon as the call returns.
    if (reboot) s.modem.up = false;
    down_ms = reboot ? s.modem.reboot_ms : 0;
    search_ms = s.modem.register_ms;
  }
  // The captures are by value because this function may return before the job runs. With the
  // default timings a reboot takes about 60 ms: 40 down, then 20 searching. A SIM change has no
  // down time, so the dropped and searching reports follow each other directly. The sleeps are
  // outside the lock, so other calls can read the states in between.
  post([down_ms, search_ms, reboot] {
    step([](WwanState &s) {
      s.modem.reg = qm_wwan_reg_state{};
      s.modem.reg.system_type = QM_WWAN_SYS_NONE;
    });
    pause_ms(down_ms);
    step([](WwanState &s) {
      // Resetting the whole struct also clears the network name, so none is shown while searching.
      s.modem.reg = qm_wwan_reg_state{};
      s.modem.reg.cs_state = s.modem.reg.ps_state = QM_WWAN_SEARCHING;
      s.modem.reg.system_type = QM_WWAN_SYS_NONE;
    });
    pause_ms(search_ms);
    step([reboot](WwanState &s) {
      // The SIM is looked up at this point, not when the job was posted, so a choice made in the
      // meantime counts.
      s.modem.reg = s.registered_state();
      // Set under the same lock as the new state, so no caller sees the modem up again but still
      // searching after a reboot.
      if (reboot) s.modem.up = true;
    });
  });
}

size_t reg_state_registrations() { return reg_cbs().size(); }

}  // namespace sim

using sim::I;
using sim::S;

namespace {

// A text of the modem or of its SIM: unknown device 3, rebooting 2, no SIM 4.
template <class Pick>
int give_text(const char *device, char **out, Pick pick) {
  // The pick function runs under the lock and returns a pointer into the state, or null when there
  // is no SIM; the text is duplicated before the lock ends. The up check comes before the pick, so
  // a rebooting modem without a SIM reports busy.
  if (!out) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
  if (!s.modem.up) return QM_STATUS_RESOURCE_BUSY;
  const std::string *text = pick(s);
  if (!text) return QM_STATUS_RESOURCE_UNAVAILABLE;
  *out = sim::dup(*text);
  return *out ? QM_STATUS_OK : QM_STATUS_ERROR;
}

// The network the modem is on: 0, or why there is none.
int on_network(const sim::WwanState &s, const char *device) {
  // The caller holds the lock. Success also means that sim() is not null, which the callers rely
  // on when they dereference it.
  if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
  if (!s.modem.up) return QM_STATUS_RESOURCE_BUSY;
  // One attached domain is enough, calls or data. During a re-registration neither is attached, so
  // there is no network even though a SIM is in use.
  if (!s.sim() || !(sim::attached(s.modem.reg.cs_state) || sim::attached(s.modem.reg.ps_state)))
    return QM_STATUS_RESOURCE_UNAVAILABLE;
  return QM_STATUS_OK;
}

// Looks no further than the field's own width: with a width of 4, "abc" and its NUL pass, but
// "abcd" does not.
bool terminated(const char *field, size_t width) { return memchr(field, 0, width) != nullptr; }

}  // namespace

extern "C" {

int qm_wwan_get_active_primary_dev(char **device) {
  SIM_ENTER();
  if (!device) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  *device = sim::dup(s.modem.device);
  return *device ? QM_STATUS_OK : QM_STATUS_ERROR;
}

int qm_wwan_get_imsi(const char *device, char **imsi) {
  SIM_ENTER(S(device));
  return give_text(device, imsi, [](auto &s) { return s.sim() ? &s.sim()->imsi : nullptr; });
}

int qm_wwan_get_iccid(const char *device, char **iccid) {
  SIM_ENTER(S(device));
  return give_text(device, iccid, [](auto &s) { return s.sim() ? &s.sim()->iccid : nullptr; });
}

int qm_wwan_get_meid(const char *device, char **meid) {
  SIM_ENTER(S(device));
  // The modem's own identity needs no SIM, so this pick cannot return null, unlike those that go
  // through sim().
  return give_text(device, meid, [](auto &s) { return &s.modem.meid; });
}

int qm_wwan_get_imei(const char *device, char **imei) {
  SIM_ENTER(S(device));
  return give_text(device, imei, [](auto &s) { return &s.modem.imei; });
}

int qm_wwan_get_serial(const char *device, char **serial) {
  SIM_ENTER(S(device));
  return give_text(device, serial, [](auto &s) { return &s.modem.serial; });
}

int qm_wwan_get_phone_number(const char *device, char **number) {
  SIM_ENTER(S(device));
  return give_text(device, number, [](auto &s) { return s.sim() ? &s.sim()->phone : nullptr; });
}

int qm_wwan_get_mode(const char *device, int *mode) {
  SIM_ENTER(S(device));
  if (!mode) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  // There is no check of the up flag, so the mode can be read during a reboot.
  if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
  *mode = s.modem.mode;
  return QM_STATUS_OK;
}

int qm_wwan_signal_strength(const char *device, int8_t *rssi, int8_t *ecio) {
  SIM_ENTER(S(device));
  sim::call_latency();
  if (!rssi || !ecio) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
  if (!s.modem.up) return QM_STATUS_RESOURCE_BUSY;
  // Fixed values win even when the modem is not attached. Otherwise the drift runs through -2, -1,
  // 0, 1, 2 from call to call. With the defaults of -71 and -6 that gives -73, -72, -71, -70, -69
  // for rssi and -8, -7, -6, -7, -8 for ecio, which is weaker on both sides of the middle.
  if (s.modem.fixed_signal) {
    *rssi = s.modem.rssi;
    *ecio = s.modem.ecio;
  } else if (!sim::attached(s.modem.reg.cs_state) && !sim::attached(s.modem.reg.ps_state)) {
    *rssi = -113;  // no signal
    *ecio = -31;
  } else {
    // The radio fades a little from one reading to the next.
    int drift = static_cast<int>(s.signal_turn++ % 5) - 2;
    *rssi = static_cast<int8_t>(s.modem.rssi + drift);
    *ecio = static_cast<int8_t>(s.modem.ecio - (drift < 0 ? -drift : drift));
  }
  return QM_STATUS_OK;
}

int qm_wwan_modem_reboot(void) {
  SIM_ENTER();
  {
    auto &s = sim::wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    // The lock is confined to this block because reregister() takes it again.
    if (!s.modem.up) return QM_STATUS_RESOURCE_BUSY;
  }
  sim::reregister(true);
  return QM_STATUS_OK;
}

int qm_wwan_register_reg_state_notification(const char *device, qm_wwan_reg_state_cb cb,
                                            void *context) {
  SIM_ENTER(S(device));
  if (!cb) return QM_STATUS_INVALID_PARAMETER;
  {
    auto &s = sim::wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    // Checked before the registry is touched, so a callback cannot be added for a device the modem
    // does not have.
    if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
  }
  return sim::reg_cbs().add(cb, context, device);
}

int qm_wwan_deregister_reg_state_notification(const char *device, qm_wwan_reg_state_cb cb,
                                              void *context) {
  SIM_ENTER(S(device));
  // The name is not compared with the modem's; it goes to the registry, which holds the names
  // given at registration.
  if (!device) return QM_STATUS_INVALID_PARAMETER;
  return sim::reg_cbs().remove(cb, context, device);
}

int qm_wwan_get_reg_state(const char *device, qm_wwan_reg_state *state) {
  SIM_ENTER(S(device));
  sim::call_latency();
  if (!state) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  // Works during a reboot as well, and then gives the dropped or searching state, so a caller can
  // poll instead of registering a callback.
  if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
  *state = s.modem.reg;
  return QM_STATUS_OK;
}

int qm_wwan_get_nw_selection_mode(const char *device, uint8_t *automatic,
                                  qm_wwan_network_info *network) {
  SIM_ENTER(S(device));
  sim::call_latency();
  if (!automatic || !network) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  // Any nonzero status ends the call before the outputs are written.
  if (int st = on_network(s, device)) return st;
  const sim::SimProfile &p = *s.sim();
  *network = qm_wwan_network_info{};
  sim::put(network->network_name, p.network_name);
  network->system_type = static_cast<uint16_t>(p.system_type);
  network->plmn = p.plmn;
  network->preferred = p.preferred;
  network->roaming = p.roaming_flag;
  network->forbidden = p.forbidden;
  network->home = p.home;
  *automatic = s.modem.automatic ? 1 : 0;
  return QM_STATUS_OK;
}

int qm_wwan_get_location_info(const char *device, qm_wwan_location_info **info) {
  SIM_ENTER(S(device));
  sim::call_latency();
  if (!info) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  if (int st = on_network(s, device)) return st;
  const sim::SimProfile &p = *s.sim();
  // The caller owns this block. It is handed over once it is filled, so a failed call leaves the
  // caller's pointer as it was.
  auto *cell = static_cast<qm_wwan_location_info *>(calloc(1, sizeof(qm_wwan_location_info)));
  if (!cell) return QM_STATUS_ERROR;
  cell->lac = p.lac;
  cell->tac = p.tac;
  cell->cell_id = p.cell_id;
  // Reduces the SIM's set of system bits to one technology, LTE if present. The second SIM has the
  // WCDMA and HSPA bits, so it reports WCDMA.
  cell->rat = p.system_type & QM_WWAN_SYS_LTE ? QM_WWAN_SYS_LTE : QM_WWAN_SYS_WCDMA;
  *info = cell;
  return QM_STATUS_OK;
}

int qm_wwan_get_sim_switch(int *choice, int *in_use) {
  SIM_ENTER();
  SIM_STORED();
  sim::call_latency();
  if (!choice || !in_use) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  *choice = s.modem.sim_choice;
  *in_use = s.modem.sim_in_use;
  return QM_STATUS_OK;
}

int qm_wwan_set_sim_switch(int choice) {
  SIM_ENTER(I(choice));
  // The range test relies on automatic being the lowest of the choices and SIM 2 the highest.
  if (choice < QM_WWAN_SIM_AUTO || choice > QM_WWAN_SIM_2) return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  bool change;
  {
    auto &s = sim::wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    if (!s.modem.up) return QM_STATUS_RESOURCE_BUSY;
    // Automatic selection keeps a SIM that works, and starts from SIM 1 otherwise.
    int target = choice == QM_WWAN_SIM_2               ? QM_WWAN_SIM_2
                 : choice == QM_WWAN_SIM_1 || !s.sim() ? QM_WWAN_SIM_1
                                                       : s.modem.sim_in_use;
    s.modem.sim_choice = choice;
    // Compared before sim_in_use is overwritten. With SIM 2 in use, automatic keeps SIM 2 and
    // nothing re-registers, while choosing SIM 1 sets change. If the value in use is neither SIM,
    // automatic moves to SIM 1.
    change = target != s.modem.sim_in_use;
    s.modem.sim_in_use = target;
  }
  if (int status = sim::persist("wwan")) return status;
  // Passing false leaves the modem up, so the IMSI and other identity queries answer for the new
  // SIM at once while registration is still under way.
  if (change) sim::reregister(false);
  return QM_STATUS_OK;
}

int qm_wwan_get_network_settings(const char *device, qm_wwan_network_settings **settings) {
  SIM_ENTER(S(device));
  SIM_STORED();
  sim::call_latency();
  if (!settings) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::wwan_state();
  std::lock_guard<std::mutex> g(s.m);
  if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
  // The caller gets its own block, so later changes to the modem's settings do not reach it.
  auto *copy = static_cast<qm_wwan_network_settings *>(malloc(sizeof(qm_wwan_network_settings)));
  if (!copy) return QM_STATUS_ERROR;
  *copy = s.modem.apn;
  *settings = copy;
  return QM_STATUS_OK;
}

int qm_wwan_set_network_settings(const char *device, const qm_wwan_network_settings *settings) {
  SIM_ENTER(S(device), settings ? sim::Rec(*settings) : sim::Value{});
  if (!settings) return QM_STATUS_INVALID_PARAMETER;
  // The fields are copied as C strings further down, so each must hold a NUL within its width;
  // otherwise the copy would read on into what follows.
  if (!terminated(settings->apn, sizeof settings->apn) ||
      !terminated(settings->usr, sizeof settings->usr) ||
      !terminated(settings->pwd, sizeof settings->pwd) || settings->auth < QM_WWAN_AUTH_NONE ||
      settings->auth > QM_WWAN_AUTH_AUTO)
    return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  auto &s = sim::wwan_state();
  {
    std::lock_guard<std::mutex> g(s.m);
    if (!s.is(device)) return QM_STATUS_INVALID_PARAMETER;
    // Clears the old texts completely, so nothing of a longer earlier value remains after a
    // shorter new one.
    s.modem.apn = qm_wwan_network_settings{};
    sim::put(s.modem.apn.apn, settings->apn);
    sim::put(s.modem.apn.usr, settings->usr);
    sim::put(s.modem.apn.pwd, settings->pwd);
    s.modem.apn.auth = settings->auth;
  }
  // Called after the lock has ended, because save_wwan locks the same mutex.
  return sim::persist("wwan");
}
}
