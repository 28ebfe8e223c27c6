// sim.configure{ gps = { present, enabled, interval, time_scale, satellites, track, replay,
// seed } }, sim.emit("nmea", text), sim.gps_sent(), sim.gps_fixes(n)
//   track: array of { lat, lon [, alt] } in degrees and metres, one point per fix, round
//   and round; replay: path of a recorded NMEA file, replayed at its own pace (round and
//   round) instead of the track; false goes back to the track.
#include "sim_lua.hpp"
#include "sim_control.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace simlua {
namespace {

std::string read_file(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0)
    simlua::fail("configure: cannot read gps replay file '%s': %s", path, strerror(errno));
  if (!S_ISREG(st.st_mode)) simlua::fail("configure: gps replay '%s' is not a file", path);
  FILE *f = fopen(path, "rb");
  if (!f) simlua::fail("configure: cannot read gps replay file '%s': %s", path, strerror(errno));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (16u << 20)) text.append(buf, n);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) simlua::fail("configure: cannot read gps replay file '%s'", path);
  std::string why = ctl::check_recording(text);
  if (!why.empty()) simlua::fail("configure: gps replay file '%s' %s", path, why.c_str());
  return text;
}

double opt_number(lua_State *L, int idx, const char *key, double def) {
  lua_getfield(L, idx, key);
  double v = def;
  if (!lua_isnil(L, -1)) {
    if (!lua_isnumber(L, -1)) simlua::fail("configure: gps field '%s' must be a number", key);
    v = lua_tonumber(L, -1);
  }
  lua_pop(L, 1);
  return v;
}

// { lat = , lon = [, alt = ] } or { lat, lon [, alt] }; a point without both would put every
// fix at 0°N 0°E.
sim::TrackPoint track_point(lua_State *L, int t, int n) {
  double v[3] = {0, 0, 0};
  const char *keys[3] = {"lat", "lon", "alt"};
  for (int k = 0; k < 3; k++) {
    lua_getfield(L, t, keys[k]);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_rawgeti(L, t, k + 1);
    }
    if (lua_isnil(L, -1)) {
      if (k < 2)
        simlua::fail(
            "configure: gps track point %d needs lat and lon ({ lat = , lon = } or "
            "{ lat, lon [, alt] })",
            n);
    } else if (lua_type(L, -1) != LUA_TNUMBER) {
      simlua::fail("configure: gps track point %d: %s must be a number", n, keys[k]);
    } else {
      v[k] = lua_tonumber(L, -1);
    }
    lua_pop(L, 1);
  }
  if (!(v[0] >= -90 && v[0] <= 90) || !(v[1] >= -180 && v[1] <= 180))
    simlua::fail("configure: gps track point %d: lat must be -90 to 90 and lon -180 to 180", n);
  return {v[0], v[1], v[2]};
}

// Fields not given keep their current values.
void configure_gps(lua_State *L, int idx) {
  simlua::check_type(L, idx, LUA_TTABLE);
  sim::GpsSettings s = ctl::gps_settings();
  s.present = opt_bool(L, idx, "present", s.present);
  s.enabled = opt_bool(L, idx, "enabled", s.enabled);
  s.interval = static_cast<int>(opt_int(L, idx, "interval", s.interval));
  s.time_scale = opt_number(L, idx, "time_scale", s.time_scale);
  s.satellites = static_cast<int>(opt_int(L, idx, "satellites", s.satellites));
  s.seed = static_cast<uint32_t>(opt_int(L, idx, "seed", s.seed));
  if (s.interval < 1 || s.interval > 3600)
    simlua::fail("configure: gps interval must be 1 to 3600");
  if (!(s.time_scale > 0)) simlua::fail("configure: gps time_scale must be above 0");
  if (s.satellites < 0 || s.satellites > 32)
    simlua::fail("configure: gps satellites must be 0 to 32");
  lua_getfield(L, idx, "track");
  if (!lua_isnil(L, -1)) {
    int n = 0;
    s.track = read_array<sim::TrackPoint>(
        L, lua_gettop(L), [&n](lua_State *L, int t) { return track_point(L, t, ++n); });
    if (s.track.empty()) simlua::fail("configure: gps track needs a point");
  }
  lua_pop(L, 1);
  lua_getfield(L, idx, "replay");
  if (lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1))
    s.replay.clear();
  else if (!lua_isnil(L, -1))
    s.replay = read_file(simlua::check_string(L, -1));
  lua_pop(L, 1);
  ctl::set_gps_settings(s);
}

// emit("nmea", text): the text goes to every stream as one chunk, from an SDK thread.
int emit_nmea(lua_State *L) {
  std::string text = simlua::check_string(L, 2);
  ctl::run_on_sdk_thread([&] { ctl::report_nmea(text.c_str()); });
  return 0;
}

int l_gps_sent(lua_State *L) {
  lua_pushnumber(L, static_cast<lua_Number>(ctl::gps_sentences_sent()));
  return 1;
}

// gps_fixes(n): n fixes at once, from the receiver's thread; returns without waiting.
int l_gps_fixes(lua_State *L) {
  lua_Number n = simlua::check_number(L, 1);
  if (!(n >= 0 && n <= 1e6)) simlua::arg_fail(1, "0 to 1000000 fixes");
  ctl::gps_demand(static_cast<long>(n));
  return 0;
}

Configure gps("gps", configure_gps);
Function gps_fixes("gps_fixes", l_gps_fixes);
Emit nmea("nmea", emit_nmea);
Function gps_sent("gps_sent", l_gps_sent);

}  // namespace
}  // namespace simlua
