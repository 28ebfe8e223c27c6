// sim.configure{ clock = { system = t, rtc = t } } sets the clocks (t a table { year, month,
// day, hour, min, sec } in UTC, or Unix seconds); sim.configure{ time = { ntp_server = s,
// ntp_timeout_ms = n } } (ntp_server false: none); sim.emit("ntp", state, ...) reports each
// state in turn; sim.clock([which]) gives a clock ("system" or "rtc") in Unix seconds.
#include "sim_lua.hpp"
#include "sim_control.hpp"

#include <cmath>

namespace simlua {
namespace {

// Sets and reads the simulated clocks, changes the NTP settings and reports NTP states. Clock
// times are handled as int64 nanoseconds since 1970 and are seconds only towards Lua: read_time
// scales up, l_clock scales down. The configure handlers finish their checks before they hand
// anything to ctl, so a refused table changes nothing.
int64_t read_time(lua_State *L, int idx, const char *which) {
  // Fractions are kept: 1.5 becomes 1500000000 ns.
  if (lua_type(L, idx) == LUA_TNUMBER)
    return static_cast<int64_t>(std::llround(lua_tonumber(L, idx) * 1e9));
  if (lua_type(L, idx) != LUA_TTABLE)
    simlua::fail("configure: clock %s must be a date table or Unix seconds", which);
  // Missing fields fall back to the start of 1970, so { year = 2000 } means midnight on 1 January
  // 2000.
  int64_t year = opt_int(L, idx, "year", 1970);
  int month = static_cast<int>(opt_int(L, idx, "month", 1));
  int day = static_cast<int>(opt_int(L, idx, "day", 1));
  long long hour = opt_int(L, idx, "hour"), min = opt_int(L, idx, "min");
  long long sec = opt_int(L, idx, "sec");
  if (!ctl::valid_date(year, month, day) || hour < 0 || hour > 23 || min < 0 || min > 59 ||
      sec < 0 || sec > 59)
    simlua::fail("configure: clock %s is not a valid date", which);
  // 2 January 1970, 01:00:00 gives (1 * 86400 + 3600) * 10^9 = 90000 * 10^9 ns.
  return ((ctl::days_from_civil(year, month, day) * 86400) + hour * 3600 + min * 60 + sec) *
         int64_t{1000000000};
}

void configure_clock(lua_State *L, int idx) {
  simlua::check_type(L, idx, LUA_TTABLE);
  static const struct {
    const char *key;
    int clock;
  } clocks[] = {{"system", QM_CLOCK_SYSTEM}, {"rtc", QM_CLOCK_RTC}};
  int64_t at[2];
  bool given[2];
  // Both clocks are read before either is set, so a bad rtc value does not leave system already
  // changed. at[i] has a value only where given[i] is true.
  for (int i = 0; i < 2; i++) {
    lua_getfield(L, idx, clocks[i].key);
    given[i] = !lua_isnil(L, -1);
    // The absolute index stays valid while read_time pushes fields of its own; -1 would not.
    if (given[i]) at[i] = read_time(L, lua_gettop(L), clocks[i].key);
    lua_pop(L, 1);
  }
  for (int i = 0; i < 2; i++)
    if (given[i]) ctl::clock_set(clocks[i].clock, at[i]);
}

void configure_time(lua_State *L, int idx) {
  simlua::check_type(L, idx, LUA_TTABLE);
  // Starting from the current settings lets absent keys keep their values.
  sim::TimeSettings t = ctl::time_settings();
  lua_getfield(L, idx, "ntp_server");
  if (lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1))
    t.ntp_server.clear();
  else if (!lua_isnil(L, -1))
    t.ntp_server = simlua::check_string(L, -1);
  lua_pop(L, 1);
  t.timeout_ms = static_cast<int>(opt_int(L, idx, "ntp_timeout_ms", t.timeout_ms));
  if (t.timeout_ms < 1 || t.timeout_ms > 60000)
    simlua::fail("configure: ntp_timeout_ms must be 1 to 60000");
  ctl::set_time_settings(t);
}

int emit_ntp(lua_State *L) {
  int n = lua_gettop(L);
  if (n < 2) simlua::arg_fail(2, "state expected");
  std::vector<int> states;
  // Argument 1 is the event's name. All states are converted first, so a bad one stops the call
  // before any is reported.
  for (int i = 2; i <= n; i++)
    states.push_back(static_cast<int>(gw::num_to_int64(simlua::check_number(L, i))));
  // The lambda borrows states by reference, so it must have finished before this function returns.
  ctl::run_on_sdk_thread([&] {
    for (int s : states) ctl::report_ntp(s);
  });
  return 0;
}

int l_clock(lua_State *L) {
  static const char *const names[] = {"system", "rtc", nullptr};
  int which = simlua::check_option(L, 1, "system", names);
  int64_t ns = ctl::clock_now(which == 0 ? QM_CLOCK_SYSTEM : QM_CLOCK_RTC);
  // A double resolves present-day Unix seconds to about a quarter of a microsecond, so the lowest
  // nanosecond digits are lost.
  lua_pushnumber(L, static_cast<lua_Number>(ns) / 1e9);
  return 1;
}

Configure clock("clock", configure_clock);
Configure time("time", configure_time);
Emit ntp("ntp", emit_ntp);
Function clock_fn("clock", l_clock);

}  // namespace
}  // namespace simlua
