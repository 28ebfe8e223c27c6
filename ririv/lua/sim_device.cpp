// sim.configure{ devices = ..., boards = ..., device_lists = ... } and
// sim.emit("device", device, event)
#include "sim_device.hpp"
#include "sim_lua.hpp"
#include "sim_control.hpp"

namespace simlua {
namespace {

struct Named {
  const char *name;
  int code;
};
constexpr Named kinds[] = {{"network", QM_DEVICE_NETWORK},
                           {"serial", QM_DEVICE_SERIAL},
                           {"dac", QM_DEVICE_DAC},
                           {"gpio", QM_DEVICE_GPIO},
                           {"adc", QM_DEVICE_ADC}};
constexpr Named statuses[] = {{"present", QM_DEVICE_PRESENT}, {"claimed", QM_DEVICE_CLAIMED}};
constexpr Named locations[] = {{"gpio", QM_LOCATION_GPIO},
                               {"slot1", QM_LOCATION_SLOT1},
                               {"slot2", QM_LOCATION_SLOT2},
                               {"mainboard", QM_LOCATION_MAINBOARD},
                               {"all", QM_LOCATION_ALL}};
constexpr Named events[] = {{"ARRIVED", QM_DEVICE_ARRIVED},
                            {"REMOVED", QM_DEVICE_REMOVED},
                            {"CLAIMED", QM_DEVICE_CLAIMED_EVENT},
                            {"RELEASED", QM_DEVICE_RELEASED}};

template <size_t N>
int code_of(const Named (&names)[N], const char *what, const char *s) {
  for (auto &n : names)
    if (std::string_view(n.name) == s) return n.code;
  simlua::fail("configure: %s has no value '%s'", what, s);
}

// A name, or a raw integer code.
template <size_t N>
int read_code(lua_State *L, int idx, const Named (&names)[N], const char *what, int def) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return def;
    case LUA_TNUMBER: return static_cast<int>(gw::to_int64(L, idx));
    case LUA_TSTRING: return code_of(names, what, lua_tostring(L, idx));
    default: simlua::fail("configure: %s must be a name or a code", what);
  }
}

// An array of names, or a raw integer bit set.
template <size_t N>
uint32_t read_bits(lua_State *L, int idx, const Named (&names)[N], const char *what) {
  if (lua_isnil(L, idx)) return 0;
  if (lua_type(L, idx) == LUA_TNUMBER) return gw::to_uint32(L, idx);
  if (lua_type(L, idx) != LUA_TTABLE)
    simlua::fail("configure: %s must be an array of names or a bit set", what);
  uint32_t bits = 0;
  for (int i = 1;; i++) {
    lua_rawgeti(L, idx, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      return bits;
    }
    const char *s = lua_tostring(L, -1);
    if (!s) simlua::fail("configure: %s must be an array of names", what);
    bits |= static_cast<uint32_t>(code_of(names, what, s));
    lua_pop(L, 1);
  }
}

template <size_t N>
void put_field(lua_State *L, int idx, const char *key, char (&field)[N]) {
  sim::put(field, opt_string(L, idx, key));
}

}  // namespace

qm_device read_device(lua_State *L, int idx) {
  simlua::check_type(L, idx, LUA_TTABLE);
  qm_device d{};
  put_field(L, idx, "friendly_name", d.friendly_name);
  put_field(L, idx, "device_name", d.device_name);
  lua_getfield(L, idx, "device_type");
  d.device_type = read_bits(L, lua_gettop(L), kinds, "device_type");
  lua_getfield(L, idx, "location");
  d.location = read_code(L, lua_gettop(L), locations, "location", QM_LOCATION_MAINBOARD);
  lua_getfield(L, idx, "status");
  d.status = lua_isnil(L, -1) ? uint32_t{QM_DEVICE_PRESENT}
                              : read_bits(L, lua_gettop(L), statuses, "status");
  lua_pop(L, 3);
  return d;
}

int read_device_event(lua_State *L, int idx) {
  if (lua_isnoneornil(L, idx)) simlua::arg_fail(idx, "event name or code expected");
  return read_code(L, idx, events, "event", 0);
}

namespace {

void configure_devices(lua_State *L, int idx) {
  auto devices = read_array<qm_device>(L, idx, read_device);
  auto &s = ctl::device_state();
  std::lock_guard<std::mutex> g(s.m);
  s.devices = std::move(devices);
}

void configure_boards(lua_State *L, int idx) {
  auto boards = read_array<qm_board>(L, idx, [](lua_State *L, int t) {
    qm_board b{};
    b.slot_id = static_cast<uint8_t>(opt_int(L, t, "slot_id"));
    put_field(L, t, "board_id", b.board_id);
    put_field(L, t, "hw_ver", b.hw_ver);
    return b;
  });
  auto &s = ctl::device_state();
  std::lock_guard<std::mutex> g(s.m);
  s.boards = std::move(boards);
}

// "count only": deviceList and boardList answer success with their count and no array;
// "whole" as a gateway does.
void configure_device_lists(lua_State *L, int idx) {
  const char *how = lua_tostring(L, idx);
  bool count_only = how && std::string_view(how) == "count only";
  if (!count_only && !(how && std::string_view(how) == "whole"))
    simlua::fail("configure: device_lists must be \"whole\" or \"count only\"");
  auto &s = ctl::device_state();
  std::lock_guard<std::mutex> g(s.m);
  s.count_only = count_only;
}

// emit("device", device, event): the notification callbacks run on an SDK thread.
int emit_device(lua_State *L) {
  qm_device d = read_device(L, 2);
  int event = read_device_event(L, 3);
  ctl::run_on_sdk_thread([&] { ctl::report_device(d, event); });
  return 0;
}

Configure devices("devices", configure_devices);
Configure boards("boards", configure_boards);
Configure device_lists("device_lists", configure_device_lists);
Emit device("device", emit_device);

}  // namespace
}  // namespace simlua
