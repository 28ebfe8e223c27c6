// Load client of the web UI benchmark: C keep-alive connections, one thread each, each making
// N GET requests one after the other (after a warm-up); prints
// "requests/s p50_us p99_us errors".
//   ui_bench_client port path clients requests_per_client
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: ui_bench_client port path clients requests\n");
    return 2;
  }
  int port = atoi(argv[1]);
  std::string path = argv[2];
  int clients = atoi(argv[3]), count = atoi(argv[4]);
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> errors{0}, ready{0};
  std::atomic<bool> go{false};
  using Clock = std::chrono::steady_clock;
  Clock::time_point start, end;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      for (int i = 0; i < 200; i++) {
        auto r = cli.Get(path.c_str());
        if (!r || r->status != 200) errors++;
      }
      ready++;
      while (!go) std::this_thread::yield();
      lat[c].reserve(count);
      for (int i = 0; i < count; i++) {
        auto t0 = Clock::now();
        auto r = cli.Get(path.c_str());
        auto t1 = Clock::now();
        if (!r || r->status != 200 || r->body != "ok") errors++;
        lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  start = Clock::now();
  go = true;
  for (auto &t : threads) t.join();
  end = Clock::now();
  std::vector<double> all;
  for (auto &l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  double secs = std::chrono::duration<double>(end - start).count();
  auto pct = [&](double p) { return all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  printf("%.0f %.1f %.1f %d\n", all.size() / secs, pct(0.50), pct(0.99), errors.load());
  return 0;
}
