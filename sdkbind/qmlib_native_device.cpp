// sdkbind "device": device and board inventory, and device notifications through a
// latest-value slot.
#include "qmlib_native.hpp"

#include <cstdlib>

namespace {

// Creation, finalising and stopping of a listener all pass this one metatable name, so the three
// must keep using the same constant.
constexpr const char *device_mt = "device_notification.proc";

struct Named {
  uint32_t bit;
  const char *name;
};
constexpr Named kinds[] = {{QM_DEVICE_NETWORK, "network"},
                           {QM_DEVICE_SERIAL, "serial"},
                           {QM_DEVICE_DAC, "dac"},
                           {QM_DEVICE_GPIO, "gpio"},
                           {QM_DEVICE_ADC, "adc"}};
constexpr Named statuses[] = {{QM_DEVICE_PRESENT, "present"}, {QM_DEVICE_CLAIMED, "claimed"}};

// A null result means the code has no name here; _qm_device_list then leaves the "location" field
// unset.
const char *location_name(int32_t code) {
  switch (code) {
    case QM_LOCATION_GPIO: return "gpio";
    case QM_LOCATION_SLOT1: return "slot1";
    case QM_LOCATION_SLOT2: return "slot2";
    case QM_LOCATION_MAINBOARD: return "mainboard";
    case QM_LOCATION_ALL: return "all";
    default: return nullptr;
  }
}

// The event code indexes the table directly, so the order of the names matters: 1 gives "REMOVED",
// while -1 or 4 fails the range check and gives "UNKNOWN".
const char *event_name(int event) {
  static const char *const names[] = {"ARRIVED", "REMOVED", "CLAIMED", "RELEASED"};
  return event >= 0 && event <= 3 ? names[event] : "UNKNOWN";
}

template <size_t N>
void push_bits(lua_State *L, uint32_t bits, const Named (&names)[N]) {
  lua_newtable(L);
  int i = 0;
  for (auto &n : names) {
    if (!(bits & n.bit)) continue;
    lua_pushstring(L, n.name);
    lua_rawseti(L, -2, ++i);
  }
}

// The slot of a notification listener: the name bounded to 32 bytes, so it always ends
// with a NUL, and the last event code.
struct device_slot {
  char name[36];
  int event;
};
using device_listener = sdkb::SlotListener<device_slot>;

void device_notification_cb(const qm_device *device, int event, void *context) {
  if (!device || !context) return;
  size_t n = strnlen(device->device_name, 32);
  sdkb::slot_store<device_slot>(context, [&](device_slot &s) {
    memcpy(s.name, device->device_name, n);
    memset(s.name + n, 0, sizeof s.name - n);
    s.event = event;
  });
}

// The return value counts the pushed values: device name, then event text.
int push_notification(lua_State *L, const device_slot &s) {
  lua_pushnstring(L, s.name, sizeof s.name);
  lua_pushstring(L, event_name(s.event));
  return 2;
}

int deregister(device_listener *h) {
  return qm_device_deregister_notification(sdkb::sdk_context(h));
}

int device_notification_free(lua_State *L) {
  return sdkb::finalise_listener<device_listener, deregister>(L, device_mt);
}

int _qm_device_list(lua_State *L) {
  int count = 0;
  qm_device *list = nullptr;
  int status = qm_device_list(QM_LOCATION_ALL, &count, &list);
  if (status != QM_STATUS_OK) {
    free(list);
    return push_qm_status(L, status);
  }
  // A count without a list is an empty list, as for slots, interfaces and keys.
  if (!list) count = 0;
  lua_pushnil(L);
  lua_createtable(L, count > 0 ? count : 0, 0);
  for (int i = 0; i < count; i++) {
    const qm_device &d = list[i];
    lua_createtable(L, 0, 5);
    set_nstring(L, "friendly_name", d.friendly_name, sizeof d.friendly_name);
    set_nstring(L, "device_name", d.device_name, sizeof d.device_name);
    push_bits(L, d.device_type, kinds);
    lua_setfield(L, -2, "device_type");
    // A location without a name is left out rather than invented.
    if (const char *where = location_name(d.location)) {
      lua_pushstring(L, where);
      lua_setfield(L, -2, "location");
    }
    push_bits(L, d.status, statuses);
    lua_setfield(L, -2, "status");
    lua_rawseti(L, -2, i + 1);
  }
  free(list);
  return 2;
}

int _qm_board_list(lua_State *L) {
  uint8_t count = 0;
  qm_board *list = nullptr;
  int status = qm_device_board_list(&count, &list);
  if (status != QM_STATUS_OK) {
    free(list);
    return push_qm_status(L, status);
  }
  if (!list) count = 0;
  lua_pushnil(L);
  lua_createtable(L, count, 0);
  for (int i = 0; i < count; i++) {
    const qm_board &b = list[i];
    lua_createtable(L, 0, 3);
    set_integer(L, "slot_id", b.slot_id);
    set_nstring(L, "board_id", b.board_id, sizeof b.board_id);
    set_nstring(L, "hw_ver", b.hw_ver, sizeof b.hw_ver);
    lua_rawseti(L, -2, i + 1);
  }
  free(list);
  return 2;
}

int _qm_device_register_notification(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  auto *h = sdkb::new_listener<device_listener>(L, 1, device_mt, device_notification_free,
                                                sdkb::slot_deliver<device_slot, push_notification>);
  return sdkb::listener_result(
      L, h->bridge,
      qm_device_register_notification(1, device_notification_cb, sdkb::sdk_context(h)));
}

int _qm_device_deregister_notification(lua_State *L) {
  return sdkb::stop_listener<device_listener, deregister>(L, device_mt);
}

const luaL_Reg R[] = {
    {"deviceList", _qm_device_list},
    {"boardList", _qm_board_list},
    {"registerNotification", _qm_device_register_notification},
    {"deregisterNotification", _qm_device_deregister_notification},
    {nullptr, nullptr},
};

}  // namespace

// The size hint matches the four functions in R.
void qmlib_device_init(lua_State *L) { qmlib_add_subtable(L, "device", R, 4); }

void qmlib_device_free(lua_State *L) {
  sdkb::withdraw_listeners<device_listener, deregister>(L, device_mt);
}
