/*
 * Reads the monotonic clock and folds seconds and nanoseconds into one count.
 */
#include "monotonic.hpp"

#include <time.h>

namespace sim {

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace sim
