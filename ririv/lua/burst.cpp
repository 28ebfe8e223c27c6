/*
 * Runs the worker threads of a burst: the constructor starts them, each hands its events to emit_
 * and lowers running_ at its end, and wait() joins them.
 */
#include "burst.hpp"

#include <time.h>

namespace simlua {

Burst::Burst(int threads, long count, double rate, Emit emit)
    : emit_(std::move(emit)), running_(threads) {
  static constexpr long chunk = 64;
  for (int t = 0; t < threads; t++) {
    threads_.emplace_back([this, t, count, rate] {
      ctl::mark_sdk_thread();
      if (rate > 0) {
        // Paced: absolute deadlines, so that a late event does not shift the ones after it.
        auto period = static_cast<uint64_t>(1e9 / rate);
        uint64_t next = ctl::monotonic_ns();
        for (long i = 0; i < count; i++) {
          next += period;
          timespec ts{static_cast<time_t>(next / 1000000000u),
                      static_cast<long>(next % 1000000000u)};
          clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
          emit_(t, i, 1);
        }
      } else {
        // A count of 150 gives calls of 64, 64 and 22 events.
        for (long i = 0; i < count; i += chunk) emit_(t, i, std::min(chunk, count - i));
      }
      running_--;
    });
  }
}

void Burst::wait() {
  for (auto &t : threads_)
    if (t.joinable()) t.join();
}

// Joins first, because the threads still use emit_ and running_ through this.
Burst::~Burst() { wait(); }

}  // namespace simlua
