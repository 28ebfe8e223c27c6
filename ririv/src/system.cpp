// System control of the simulated gateway: identity, firmware slots, resets, power.
#include "store.hpp"
#include "system_state.hpp"
#include "ui_state.hpp"
#include "upgrade_state.hpp"

#include <cstdlib>
#include <map>

namespace sim {

void describe(Value &v, const qm_slot &s) {
  field(v, "type", I(s.type));
  field(v, "active", B(s.active));
  field(v, "size", I(s.size));
  field(v, "version", F(s.version));
  field(v, "uid", F(s.uid));
}

// Starts from a zeroed record, so what the five assignments leave untouched stays zero.
static qm_slot slot(int32_t type, bool active, int32_t size, const char *version, const char *uid) {
  qm_slot s{};
  s.type = type;
  s.active = active;
  s.size = size;
  put(s.version, version);
  put(s.uid, uid);
  return s;
}

SystemState::SystemState() { defaults(); }

// Takes no lock: the constructor runs before anyone shares the object, and the reset hook already
// holds the mutex. The list has one active firmware slot (index 1) and one inactive (index 2), the
// pair that install_firmware and qm_reset_system work on.
void SystemState::defaults() {
  serial = "GW7200-2611-004817";
  has_serial = true;
  slots = {
      slot(QM_SLOT_BOOTLOADER, false, 524288, "2.4.1", "boot-0"),
      slot(QM_SLOT_FIRMWARE, true, 29360128, "5.3.0", "fw-a"),
      slot(QM_SLOT_FIRMWARE, false, 29097984, "5.2.7", "fw-b"),
  };
  automatic = false;
  wakeup = 0;
  power_mode = -1;
  initialised = false;
  pending_slot = -1;
}

// Only records the image and marks its slot as pending; the active flags change in
// qm_reset_system. A second install before that reset finds the same slot still inactive and
// overwrites it.
int install_firmware(const std::string &version, int32_t size) {
  if (int status = store_need()) return status;
  auto &s = system_state();
  {
    // The block ends before persist, which calls save_system: that takes this same non-recursive
    // mutex and would deadlock.
    std::lock_guard<std::mutex> g(s.m);
    // With the default slots, 0 is the bootloader and 1 is active, so the search stops at 2.
    size_t i = 0;
    while (i < s.slots.size() && (s.slots[i].type != QM_SLOT_FIRMWARE || s.slots[i].active)) i++;
    if (i == s.slots.size()) return QM_STATUS_RESOURCE_UNAVAILABLE;
    put(s.slots[i].version, version);
    s.slots[i].size = size;
    s.pending_slot = static_cast<int>(i);
  }
  return persist("system");
}

// The object is never destroyed, so threads and static destructors still running at exit can use
// it. Construction on first call also makes it usable from other static initialisers.
SystemState &system_state() {
  static SystemState &s = *new SystemState;
  return s;
}

// Slots as rows slot.<i>.<field>, the slot that the next reset activates, and whether
// provisioning updates come automatically.
static void save_system(StoredRows &rows) {
  auto &s = system_state();
  std::lock_guard<std::mutex> g(s.m);
  // load_system needs this count to know how many slot.<i> groups to read.
  rows.emplace_back("slots", stored_int(static_cast<int64_t>(s.slots.size())));
  for (size_t i = 0; i < s.slots.size(); i++) {
    const qm_slot &slot = s.slots[i];
    std::string p = "slot." + std::to_string(i) + ".";
    rows.emplace_back(p + "type", stored_int(slot.type));
    rows.emplace_back(p + "active", stored_int(slot.active));
    rows.emplace_back(p + "size", stored_int(slot.size));
    rows.emplace_back(p + "version", stored_text(F(slot.version).s));
    rows.emplace_back(p + "uid", stored_text(F(slot.uid).s));
  }
  rows.emplace_back("pending_slot", stored_int(s.pending_slot));
  rows.emplace_back("automatic", stored_int(s.automatic));
}

static void load_system(const StoredRows &rows) {
  // Keys and pointers borrow from rows, so the map must not outlive it. If a name occurs twice,
  // the later row wins.
  std::map<std::string_view, const Stored *> by;
  for (auto &[name, v] : rows) by[name] = &v;
  // A missing row and one of the wrong kind both give the fallback.
  auto num = [&](const std::string &name, int64_t def) {
    auto it = by.find(name);
    return it != by.end() && it->second->kind == Stored::Int ? it->second->i : def;
  };
  auto text = [&](const std::string &name) {
    auto it = by.find(name);
    return it != by.end() && it->second->kind == Stored::Text ? it->second->s : std::string();
  };
  auto &s = system_state();
  std::lock_guard<std::mutex> g(s.m);
  int64_t n = num("slots", -1);
  // Without a count the present slots stay. With one, even 0, the list is replaced; a count of 3
  // reads slot.0 to slot.2.
  if (n >= 0) {
    s.slots.clear();
    for (int64_t i = 0; i < n; i++) {
      std::string p = "slot." + std::to_string(i) + ".";
      s.slots.push_back(slot(static_cast<int32_t>(num(p + "type", QM_SLOT_FIRMWARE)),
                             num(p + "active", 0) != 0, static_cast<int32_t>(num(p + "size", 0)),
                             text(p + "version").c_str(), text(p + "uid").c_str()));
    }
  }
  // Unlike the slots, these two fall back to fixed values when their rows are absent. The index is
  // not checked against the list here; qm_reset_system does that before using it.
  s.pending_slot = static_cast<int>(num("pending_slot", -1));
  s.automatic = num("automatic", 0) != 0;
}

// The name must match the one given to persist in this file.
static StoredArea stored_system("system", save_system, load_system);

static ResetHook reset_system([] {
  auto &s = system_state();
  std::lock_guard<std::mutex> g(s.m);
  bool init = s.initialised;
  s.defaults();
  s.initialised = init;  // a reset of the simulation is not a de-initialisation
});

}  // namespace sim

using sim::B;
using sim::I;
using sim::S;

extern "C" {

int qm_init(const char *client_name) {
  SIM_ENTER(S(client_name));
  auto &s = sim::system_state();
  std::lock_guard<std::mutex> g(s.m);
  s.initialised = true;
  return QM_STATUS_OK;
}

int qm_deinit(void) {
  SIM_ENTER();
  // The store closes after the UI, the upgrade and the quiesce step, because any later need for it
  // would open it again.
  sim::ui_shutdown();
  sim::upgrade_abort();
  sim::quiesce();
  sim::store_close();
  auto &s = sim::system_state();
  std::lock_guard<std::mutex> g(s.m);
  s.initialised = false;
  return QM_STATUS_OK;
}

int qm_get_serial_number(char **serial) {
  SIM_ENTER();
  if (!serial) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::system_state();
  std::lock_guard<std::mutex> g(s.m);
  *serial = s.has_serial ? sim::dup(s.serial) : nullptr;
  return QM_STATUS_OK;
}

int qm_get_slot_list(qm_slot_list **list) {
  SIM_ENTER();
  if (!list) return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  auto &s = sim::system_state();
  std::lock_guard<std::mutex> g(s.m);
  size_t n = s.slots.size();
  // Header and entries share one block, and the entries are copies that later changes to the state
  // do not reach.
  auto *l = static_cast<qm_slot_list *>(calloc(1, sizeof(qm_slot_list) + n * sizeof(qm_slot)));
  if (!l) return QM_STATUS_RESOURCE_UNAVAILABLE;
  l->count = static_cast<uint16_t>(n);
  for (size_t i = 0; i < n; i++) l->slots[i] = s.slots[i];
  *list = l;
  return QM_STATUS_OK;
}

// The gateway boots from a freshly installed firmware slot.
int qm_reset_system(uint8_t code, const char *requester) {
  SIM_ENTER(I(code), S(requester));
  SIM_STORED();
  auto &s = sim::system_state();
  {
    std::lock_guard<std::mutex> g(s.m);
    // After an install into slot 2 of three, slot 1 becomes inactive and 2 active, which makes 1
    // the target of the next install. With nothing pending, the active slot stays.
    if (s.pending_slot >= 0 && static_cast<size_t>(s.pending_slot) < s.slots.size()) {
      for (auto &slot : s.slots)
        if (slot.type == QM_SLOT_FIRMWARE) slot.active = 0;
      s.slots[s.pending_slot].active = 1;
    }
    s.pending_slot = -1;
  }
  // The switch must be stored before after_reset, whose action may end the process. If storing
  // fails, that action does not run.
  if (int status = sim::persist("system")) return status;
  sim::after_reset();
  return QM_STATUS_OK;
}

int qm_reset_peripherals(void) {
  SIM_ENTER();
  return QM_STATUS_OK;
}

int qm_prov_check_update(uint8_t flag) {
  SIM_ENTER(I(flag));
  return QM_STATUS_OK;
}

int qm_prov_set_automatic(uint8_t flag) {
  SIM_ENTER(I(flag));
  SIM_STORED();
  auto &s = sim::system_state();
  {
    std::lock_guard<std::mutex> g(s.m);
    s.automatic = flag != 0;
  }
  return sim::persist("system");
}

// The mode is kept in memory only: save_system has no row for it, so no store is needed here. The
// same goes for the timed wakeup.
int qm_system_power_down(int mode) {
  SIM_ENTER(I(mode));
  if (mode < QM_POWER_DOWN_NONE || mode > QM_POWER_DOWN_IGNTWAIT)
    return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::system_state();
  std::lock_guard<std::mutex> g(s.m);
  s.power_mode = mode;
  return QM_STATUS_OK;
}

int qm_system_set_timed_wakeup(int32_t seconds) {
  SIM_ENTER(I(seconds));
  if (seconds < 0) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::system_state();
  std::lock_guard<std::mutex> g(s.m);
  s.wakeup = seconds;
  return QM_STATUS_OK;
}
}
