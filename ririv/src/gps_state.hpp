// The simulated GPS receiver, shared with the control interface.
#pragma once

#include "sim_core.hpp"

#include <string>
#include <vector>

namespace sim {

struct TrackPoint {
  double lat, lon, alt;  // degrees, degrees, metres
};

struct GpsSettings {
  bool present = true;
  bool enabled = false;
  int interval = 1;               // seconds between fixes
  double time_scale = 1;          // the receiver runs this many times faster than real time
  int satellites = 8;             // in view, 0 to 32; up to 12 take part in the fix
  std::vector<TrackPoint> track;  // visited one point per fix, round and round
  std::string replay;  // recorded NMEA text replayed at its own pace instead of the track
  uint32_t seed = 1;   // of the chunk sizes
};

GpsSettings gps_settings();
// Applies new settings; the receiver starts over from the first point.
void set_gps_settings(const GpsSettings &s);
// Why a recording cannot be replayed ("holds no NMEA sentence", "has time stamps that never
// advance"), or "" when it can.
std::string check_recording(const std::string &text);
// Hands the text to every NMEA callback; call on an SDK thread.
void report_nmea(const char *chunk);
// Whole sentences the receiver has handed over since the last reset.
uint64_t gps_sentences_sent();
// The receiver sends that many fixes at once (while it is on and a stream is registered),
// besides those of its interval.
void gps_demand(long fixes);

// "$" body "*hh" CRLF, hh the XOR of the body's bytes.
std::string nmea_sentence(std::string_view body);
// The NMEA text (GGA, RMC, GSA, GSV) of fix number index, at UTC time unix_ns.
std::string nmea_fix(const GpsSettings &s, int64_t unix_ns, long index);

}  // namespace sim
