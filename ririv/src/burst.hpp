// Bursts of events from several SDK threads at once, for load and concurrency tests.
#pragma once

#include "sim_core.hpp"

#include <atomic>
#include <thread>

namespace sim {

class Burst {
 public:
  // emit(thread, first, n) reports events first .. first+n-1 of that thread. Each of
  // `threads` SDK threads reports `count` events: in chunks as fast as it can, or one at a
  // time at `rate` events per second.
  using Emit = std::function<void(int thread, long first, long n)>;
  QM_API Burst(int threads, long count, double rate, Emit emit);
  QM_API ~Burst();
  Burst(const Burst &) = delete;
  Burst &operator=(const Burst &) = delete;

  bool done() const { return running_.load() == 0; }
  QM_API void wait();

 private:
  Emit emit_;
  std::atomic<int> running_;
  std::vector<std::thread> threads_;
};

// CLOCK_MONOTONIC in nanoseconds, the clock of uv_hrtime.
QM_API uint64_t monotonic_ns();

}  // namespace sim
