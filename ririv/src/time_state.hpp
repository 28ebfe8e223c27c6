// The simulated gateway's two clocks and its NTP client, shared with the control interface
// and with every area that stamps events with the time (NMEA fixes, received SMS).
#pragma once

#include "sim_core.hpp"

#include <string>

namespace sim {

// UTC nanoseconds since 1970 of clock QM_CLOCK_SYSTEM or QM_CLOCK_RTC: an offset over the
// machine's monotonic clock, never the machine's own clock.
QM_API int64_t clock_now(int clock = QM_CLOCK_SYSTEM);
QM_API void clock_set(int clock, int64_t unix_ns);
// Counts the settings of the system clock, so that a stamp can tell it was moved.
QM_API unsigned clock_generation();

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
QM_API int64_t days_from_civil(int64_t year, int month, int day);
QM_API bool valid_date(int64_t year, int month, int day);

struct TimeSettings {
  std::string ntp_server;  // empty: none defined
  int timeout_ms = 3000;   // how long an exchange waits for a valid answer
};
QM_API TimeSettings time_settings();
QM_API void set_time_settings(const TimeSettings &t);

QM_API void describe(Value &v, const qm_system_date_time &d);

// Runs every NTP callback with state; call on an SDK thread.
QM_API void report_ntp(int state);

}  // namespace sim
