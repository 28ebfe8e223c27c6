// The simulated gateway's two clocks and its NTP client, shared with the control interface
// and with every area that stamps events with the time (NMEA fixes, received SMS).
#pragma once

#include "sim_core.hpp"

#include <ctime>
#include <string>

namespace sim {

// UTC nanoseconds since 1970 of clock QM_CLOCK_SYSTEM or QM_CLOCK_RTC: an offset over the
// machine's monotonic clock, never the machine's own clock.
int64_t clock_now(int clock = QM_CLOCK_SYSTEM);
void clock_set(int clock, int64_t unix_ns);
// Counts the settings of the system clock, so that a stamp can tell it was moved.
unsigned clock_generation();

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t days_from_civil(int64_t year, int month, int day);
bool valid_date(int64_t year, int month, int day);
// Unix seconds as a UTC date and time, without time_t, which is 32 bits on the target and
// ends in 2038 (and starts in 1901).
void utc_from_unix(int64_t secs, struct tm *out);

struct TimeSettings {
  std::string ntp_server;  // empty: none defined
  int timeout_ms = 3000;   // how long an exchange waits for a valid answer
};
TimeSettings time_settings();
void set_time_settings(const TimeSettings &t);

void describe(Value &v, const qm_system_date_time &d);

// Runs every NTP callback with state; call on an SDK thread.
void report_ntp(int state);

}  // namespace sim
