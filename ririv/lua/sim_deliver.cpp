// sim.deliver{ from, text [, coding, class, parts, device, smsc, id] }: the network hands the
// modem a message from any sender, as SMS-DELIVER PDUs made by libsms, so that a receiving
// application can be tested with messages it did not send itself.
#include "sim_lua.hpp"
#include "sim_control.hpp"

#include <libsms.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const char *const coding_names[] = {"auto", "gsm7", "ucs2", nullptr};

std::string field_string(lua_State *L, const char *key, bool required, std::string def = {}) {
  lua_getfield(L, 1, key);
  int t = lua_type(L, -1);
  if (t == LUA_TNIL) {
    lua_pop(L, 1);
    if (required) simlua::fail("sim.deliver: '%s' is required (a string)", key);
    return def;
  }
  if (t != LUA_TSTRING)
    simlua::fail("sim.deliver: '%s' must be a string, not %s", key, lua_typename(L, t));
  size_t n;
  const char *s = lua_tolstring(L, -1, &n);
  std::string out(s, n);
  lua_pop(L, 1);
  if (out.find('\0') != std::string::npos) simlua::fail("sim.deliver: '%s' holds a NUL", key);
  return out;
}

struct ListDeleter {
  void operator()(sms_pdu_list *l) const {
    for (int i = 0; i < l->count; i++) std::free(l->pdu[i].data);
    std::free(l);
  }
};

std::atomic<unsigned> next_id{0};

int l_deliver(lua_State *L) {
  simlua::check_type(L, 1, LUA_TTABLE);
  std::string from = field_string(L, "from", true);
  std::string text = field_string(L, "text", true);
  std::string cname = field_string(L, "coding", false, "auto");
  int coding = -1;
  for (int i = 0; coding_names[i]; i++)
    if (cname == coding_names[i]) coding = i;
  if (coding < 0)
    simlua::fail("sim.deliver: 'coding' must be \"auto\", \"gsm7\" or \"ucs2\", not \"%s\"",
                 cname.c_str());
  lua_getfield(L, 1, "class");
  bool flash = false;
  if (!lua_isnil(L, -1)) {
    if (lua_type(L, -1) != LUA_TNUMBER || lua_tonumber(L, -1) != 0)
      simlua::fail("sim.deliver: 'class' must be 0 (a flash message) or left out");
    flash = true;
  }
  lua_pop(L, 1);
  std::string device, smsc;
  {
    auto &s = ctl::wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    device = s.modem.device;
    smsc = s.modem.smsc;
  }
  std::string want = field_string(L, "device", false, device);
  if (want != device)
    simlua::fail("sim.deliver: no modem '%s' (the modem is '%s')", want.c_str(), device.c_str());
  smsc = field_string(L, "smsc", false, smsc);
  auto id = static_cast<uint8_t>(simlua::opt_int(L, 1, "id", next_id++ & 0xFF));

  int64_t ns = ctl::clock_now(QM_CLOCK_SYSTEM);
  int64_t stamp = ns / 1000000000 - (ns % 1000000000 < 0);
  std::unique_ptr<sms_pdu_list, ListDeleter> list(
      sms_deliver_create(from.c_str(), text.c_str(), smsc.c_str(), id, flash, coding == 2, stamp));
  if (!list) {
    int e = sms_last_error();
    if (e == SMS_E_ADDRESS)
      simlua::fail("sim.deliver: invalid sender '%s' (\"+\" and digits) or service centre '%s'",
                   from.c_str(), smsc.c_str());
    simlua::fail("sim.deliver: %s", sms_strerror(e));
  }
  if (coding == 1) {
    // The codec picks UCS2 for text the 7-bit alphabet cannot carry.
    static const char hexd[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < list->pdu[0].length; i++) {
      hex += hexd[list->pdu[0].data[i] >> 4];
      hex += hexd[list->pdu[0].data[i] & 15];
    }
    sms_pdu_info info;
    if (sms_pdu_parse(&info, hex.c_str()) != SMS_OK || info.coding != 0)
      simlua::fail("sim.deliver: the text cannot go in the 7-bit alphabet (coding \"gsm7\")");
  }

  // parts: which parts arrive, in which order (default all, in order).
  std::vector<int> order;
  lua_getfield(L, 1, "parts");
  if (lua_isnil(L, -1)) {
    for (int i = 0; i < list->count; i++) order.push_back(i);
  } else {
    int t = lua_gettop(L);
    simlua::check_type(L, t, LUA_TTABLE);
    for (int i = 1;; i++) {
      lua_rawgeti(L, t, i);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      long long k =
          lua_type(L, -1) == LUA_TNUMBER ? static_cast<long long>(lua_tonumber(L, -1)) : 0;
      if (lua_type(L, -1) != LUA_TNUMBER || lua_tonumber(L, -1) != static_cast<double>(k) ||
          k < 1 || k > list->count)
        simlua::fail("sim.deliver: parts[%d] must be a part number from 1 to %d", i, list->count);
      order.push_back(static_cast<int>(k - 1));
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);

  std::vector<std::string> pdus;
  for (int k : order)
    pdus.emplace_back(reinterpret_cast<const char *>(list->pdu[k].data), list->pdu[k].length);
  ctl::drain();
  ctl::run_on_sdk_thread([&] {
    for (auto &p : pdus)
      ctl::report_sms(device, device, static_cast<int>(p.size()), p.data(), false);
  });
  lua_createtable(L, static_cast<int>(pdus.size()), 0);
  for (size_t i = 0; i < pdus.size(); i++) {
    lua_pushlstring(L, pdus[i].data(), pdus[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

simlua::Function deliver("deliver", l_deliver);

}  // namespace
