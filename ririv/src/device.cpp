// Devices and boards of the simulated gateway, and their notifications.
#include "device_state.hpp"

#include <cstdlib>

namespace sim {

// Keeps the simulated gateway's devices and boards, answers the C calls that list them, and passes
// device events to registered callbacks. The list calls copy entries under the state's mutex into
// a calloc'ed array, so the caller's array is independent of later changes. Callbacks live in a
// registry of their own, apart from that state: reporting an event does not alter the device list,
// and changing the list notifies nobody.
void describe(Value &v, const qm_device &d) {
  field(v, "friendly_name", F(d.friendly_name));
  field(v, "device_name", F(d.device_name));
  field(v, "device_type", I(d.device_type));
  field(v, "location", I(d.location));
  field(v, "status", I(d.status));
}

static qm_device device(const char *friendly, const char *name, uint32_t type, int32_t location,
                        uint32_t status) {
  qm_device d{};
  put(d.friendly_name, friendly);
  put(d.device_name, name);
  d.device_type = type;
  d.location = location;
  d.status = status;
  return d;
}

static qm_board board(uint8_t slot, const char *id, const char *hw) {
  qm_board b{};
  b.slot_id = slot;
  put(b.board_id, id);
  put(b.hw_ver, hw);
  return b;
}

// Shares defaults() with the reset hook, so a fresh state and a reset one are alike.
DeviceState::DeviceState() { defaults(); }

// Takes no lock itself, although it replaces both vectors that the list calls read under m.
void DeviceState::defaults() {
  devices = {
      device("Serial port 1", "/dev/ttyS1", QM_DEVICE_SERIAL, QM_LOCATION_MAINBOARD,
             QM_DEVICE_PRESENT),
      device("Digital I/O", "gpio0", QM_DEVICE_GPIO, QM_LOCATION_GPIO, QM_DEVICE_PRESENT),
      device("Ethernet expansion", "eth1", QM_DEVICE_NETWORK, QM_LOCATION_SLOT1,
             QM_DEVICE_PRESENT | QM_DEVICE_CLAIMED),
      device("Analog I/O card", "aio0", QM_DEVICE_ADC | QM_DEVICE_DAC, QM_LOCATION_SLOT2,
             QM_DEVICE_PRESENT),
  };
  boards = {board(1, "ETH-2P", "1.2"), board(2, "AIO-4x4", "2.0")};
  count_only = false;
}

DeviceState &device_state() {
  // Allocated once and never deleted, so it stays valid for threads still running while static
  // objects are destroyed at exit.
  static DeviceState &s = *new DeviceState;
  return s;
}

static Registry<qm_device_notification_cb> &notifications() {
  static Registry<qm_device_notification_cb> &r = *new Registry<qm_device_notification_cb>;
  return r;
}

// Each registration gets all n events before the next one gets its first. With n = 3 and two
// registrations make runs six times, so it must give the same device for an index each time, by a
// reference that lasts through the callback.
void report_devices(long n, int event, const std::function<const qm_device &(long)> &make) {
  notifications().fire([&](auto &e) {
    for (long i = 0; i < n; i++) e.fn(&make(i), event, e.ctx);
  });
}

void report_device(const qm_device &d, int event) {
  notifications().fire([&](auto &e) { e.fn(&d, event, e.ctx); });
}

static ResetHook reset_devices = reset_to_defaults(device_state);

}  // namespace sim

using sim::I;

extern "C" {

int qm_device_list(int location, int *count, qm_device **list) {
  SIM_ENTER(I(location));
  if (!count || !list) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::device_state();
  std::lock_guard<std::mutex> g(s.m);
  std::vector<qm_device> out;
  for (auto &d : s.devices)
    if (location == QM_LOCATION_ALL || d.location == location) out.push_back(d);
  // At least one element is requested, because calloc may return null for a size of zero and an
  // empty result would then look like a failed allocation.
  auto *l = static_cast<qm_device *>(calloc(out.size() ? out.size() : 1, sizeof(qm_device)));
  if (!l) return QM_STATUS_RESOURCE_UNAVAILABLE;
  for (size_t i = 0; i < out.size(); i++) l[i] = out[i];
  *count = static_cast<int>(out.size());
  *list = l;
  // The count is already stored and stays; only the array is withdrawn.
  if (s.count_only) {
    free(l);
    *list = nullptr;
  }
  return QM_STATUS_OK;
}

int qm_device_board_list(uint8_t *count, qm_board **list) {
  SIM_ENTER();
  if (!count || !list) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::device_state();
  std::lock_guard<std::mutex> g(s.m);
  // The count is returned in a uint8_t. With 300 boards the caller gets 255 of them, where a plain
  // cast would report 44.
  size_t n = std::min<size_t>(s.boards.size(), 255);
  auto *l = static_cast<qm_board *>(calloc(n ? n : 1, sizeof(qm_board)));
  if (!l) return QM_STATUS_RESOURCE_UNAVAILABLE;
  for (size_t i = 0; i < n; i++) l[i] = s.boards[i];
  *count = static_cast<uint8_t>(n);
  *list = l;
  if (s.count_only) {
    free(l);
    *list = nullptr;
  }
  return QM_STATUS_OK;
}

int qm_device_register_notification(int flags, qm_device_notification_cb callback, void *context) {
  SIM_ENTER(I(flags));
  if (!callback) return QM_STATUS_INVALID_PARAMETER;
  return sim::notifications().add(callback, context);
}

int qm_device_deregister_notification(void *context) {
  SIM_ENTER();
  // Matches on the context alone, whichever callback it was registered with.
  return sim::notifications().remove_if(
      [&](const sim::Registry<qm_device_notification_cb>::Entry &e) { return e.ctx == context; });
}
}
