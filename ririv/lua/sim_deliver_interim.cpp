// sim.deliver{ from, text [, coding = "ucs2", class = 0] }: the modem receives an SMS from a
// numeric sender, as SMS-DELIVER PDUs (several parts when the text needs them). An interim
// form for the console: it is added to the module only while the module has no deliver of
// its own, and this file can go once it has.
#include "sim_console.hpp"
#include "sim_lua.hpp"
#include "wwan_state.hpp"

#include "libsms.h"

#include <cstdlib>
#include <ctime>

namespace simlua {
namespace {

void put_address(std::string &out, std::string_view number) {
  bool intl = !number.empty() && number[0] == '+';
  if (intl) number.remove_prefix(1);
  out += static_cast<char>(number.size());
  out += static_cast<char>(intl ? 0x91 : 0x81);
  for (size_t d = 0; d < number.size(); d += 2) {
    int lo = number[d] - '0';
    int hi = d + 1 < number.size() ? number[d + 1] - '0' : 15;
    out += static_cast<char>((hi << 4) | (lo & 15));
  }
}

char semi_octets(int v) { return static_cast<char>(((v % 10) << 4) | (v / 10 % 10)); }

// The SMS-SUBMIT that libsms made, turned into the SMS-DELIVER the recipient would get.
bool to_deliver(const unsigned char *p, size_t n, std::string_view from, std::string &d) {
  size_t i = 0;
  if (n < 1 || p[0] + 1u > n) return false;
  i = p[0] + 1u;
  if (n - i < 4) return false;
  uint8_t first = p[i++];
  i++;  // message reference
  size_t octets = (p[i] + 1u) / 2;
  i += 2 + octets;
  if (n - i < 3) return false;
  uint8_t pid = p[i++], dcs = p[i++];
  int vpf = (first >> 3) & 3;
  i += vpf == 2 ? 1 : vpf == 0 ? 0 : 7;
  if (n - i < 1) return false;
  d.assign(1, '\0');
  d += static_cast<char>(0x04 | (first & 0x40));
  put_address(d, from);
  d += static_cast<char>(pid);
  d += static_cast<char>(dcs);
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  for (int v : {t.tm_year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0})
    d += semi_octets(v);
  d.append(reinterpret_cast<const char *>(p + i), n - i);
  return true;
}

int l_deliver(lua_State *L) {
  check_type(L, 1, LUA_TTABLE);
  std::string from = opt_string(L, 1, "from"), text = opt_string(L, 1, "text");
  std::string coding = opt_string(L, 1, "coding");
  bool flash = opt_int(L, 1, "class", 1) == 0;
  std::string_view digits = from;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != digits.npos)
    fail("deliver: 'from' must be a number (+ and 1 to 20 digits), got '%s'", from.c_str());
  if (!coding.empty() && coding != "gsm7" && coding != "ucs2")
    fail("deliver: coding must be \"gsm7\" or \"ucs2\"");
  sms_pdu_list *list = sms_pdu_create(from.c_str(), text.c_str(), nullptr,
                                      static_cast<uint8_t>(std::rand()), flash, coding == "ucs2");
  if (!list) fail("deliver: %s", sms_strerror(sms_last_error()));
  std::vector<std::string> parts;
  bool ok = true;
  for (int32_t k = 0; k < list->count; k++) {
    std::string d;
    ok = ok && to_deliver(list->pdu[k].data, static_cast<size_t>(list->pdu[k].length), from, d);
    parts.push_back(std::move(d));
    free(list->pdu[k].data);
  }
  free(list);
  if (!ok) fail("deliver: the codec made a PDU this cannot read");
  std::string device;
  {
    auto &s = sim::wwan_state();
    std::lock_guard<std::mutex> g(s.m);
    device = s.modem.device;
  }
  sim::drain();
  sim::run_on_sdk_thread([&] {
    for (auto &d : parts)
      sim::report_sms(device, device, static_cast<int>(d.size()), d.data(), false);
  });
  lua_pushinteger(L, static_cast<lua_Integer>(parts.size()));
  return 1;
}

// As the module's guard does: what a reader threw is raised once its frames are gone.
int guarded_deliver(lua_State *L) {
  Raise r;
  try {
    return l_deliver(L);
  } catch (const Raise &e) {
    r = e;
  }
  if (r.arg != 0) return luaL_argerror(L, r.arg, r.msg);
  return luaL_error(L, "%s", r.msg);
}

}  // namespace

void add_interim_deliver(lua_State *L) {
  lua_getfield(L, -1, "deliver");
  bool has = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (has) return;
  lua_pushcfunction(L, guarded_deliver);
  lua_setfield(L, -2, "deliver");
}

}  // namespace simlua
