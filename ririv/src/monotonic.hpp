// CLOCK_MONOTONIC in nanoseconds, the clock of uv_hrtime.
#pragma once

#include <cstdint>

namespace sim {

uint64_t monotonic_ns();

}  // namespace sim
