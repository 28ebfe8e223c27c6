// Bursts of events from several SDK threads at once, for load and concurrency tests.
#pragma once

#include "sim_control.hpp"

#include <atomic>
#include <thread>

namespace simlua {

class Burst {
 public:
  // emit(thread, first, n) reports events first .. first+n-1 of that thread. Each of
  // `threads` SDK threads reports `count` events: in chunks as fast as it can, or one at a
  // time at `rate` events per second.
  using Emit = std::function<void(int thread, long first, long n)>;
  Burst(int threads, long count, double rate, Emit emit);
  ~Burst();
  Burst(const Burst &) = delete;
  Burst &operator=(const Burst &) = delete;

  bool done() const { return running_.load() == 0; }
  void wait();

 private:
  Emit emit_;
  std::atomic<int> running_;
  std::vector<std::thread> threads_;
};

}  // namespace simlua
