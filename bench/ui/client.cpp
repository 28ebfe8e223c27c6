// Load client of the web UI benchmark, one thread with epoll for every connection:
//   ui_bench_client port path clients requests   keep-alive connections, each making N GETs
//                                                one after the other (after a warm-up);
//                                                prints "requests/s p50_us p99_us errors"
//   ui_bench_client port path hold held tries    holds `held` kept-alive connections (each
//                                                answered once), then times `tries` new
//                                                clients one after the other, from connect
//                                                to answer; prints "p50_us p99_us errors"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int port;
std::string request;

struct Conn {
  int fd = -1;
  std::string in;
  int left = 0;  // requests still to make
  Clock::time_point sent;
};

int connect_one() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Length of the first whole answer in s, its status in *status; 0 while it is incomplete.
size_t answer_len(const std::string &s, int *status) {
  size_t head = s.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  *status = atoi(s.c_str() + 9);
  size_t len = 0;
  size_t at = s.find("Content-Length:");
  if (at == std::string::npos) at = s.find("content-length:");
  if (at != std::string::npos && at < head) len = strtoul(s.c_str() + at + 15, nullptr, 10);
  if (s.size() < head + 4 + len) return 0;
  return head + 4 + len;
}

bool send_all(int fd, const std::string &s) {
  return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// One blocking request on fd; false on any error or a status other than 200.
bool one_request(int fd) {
  if (!send_all(fd, request)) return false;
  std::string in;
  char buf[4096];
  int status = 0;
  while (!answer_len(in, &status)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  return status == 200;
}

double pct(std::vector<double> &v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

int run_load(int clients, int count) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(clients);
  int errors = 0;
  for (auto &c : conns) {
    c.fd = connect_one();
    if (c.fd < 0) {
      fprintf(stderr, "cannot connect\n");
      return 1;
    }
    for (int i = 0; i < 50; i++)
      if (!one_request(c.fd)) errors++;
  }
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(clients) * count);
  auto start = Clock::now();
  for (size_t i = 0; i < conns.size(); i++) {
    Conn &c = conns[i];
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e);
    c.left = count;
    c.sent = Clock::now();
    send_all(c.fd, request);
  }
  int active = clients;
  epoll_event ev[256];
  char buf[65536];
  while (active > 0) {
    int n = epoll_wait(ep, ev, 256, 10000);
    if (n <= 0) {
      fprintf(stderr, "no answer for 10 s\n");
      return 1;
    }
    for (int k = 0; k < n; k++) {
      Conn &c = conns[ev[k].data.u64];
      ssize_t got = read(c.fd, buf, sizeof buf);
      if (got <= 0) {
        errors++;
        active--;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      c.in.append(buf, static_cast<size_t>(got));
      int status;
      size_t len;
      while ((len = answer_len(c.in, &status)) != 0) {
        auto now = Clock::now();
        lat.push_back(std::chrono::duration<double, std::micro>(now - c.sent).count());
        if (status != 200) errors++;
        c.in.erase(0, len);
        if (--c.left == 0) {
          active--;
          break;
        }
        c.sent = now;
        send_all(c.fd, request);
      }
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  size_t done = lat.size();
  double p50 = pct(lat, 0.5), p99 = pct(lat, 0.99);
  printf("%.0f %.1f %.1f %d\n", done / secs, p50, p99, errors);
  return 0;
}

int run_hold(int held, int tries) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  std::vector<int> fds;
  int errors = 0;
  for (int i = 0; i < held; i++) {
    int fd = connect_one();
    if (fd < 0 || !one_request(fd)) {
      fprintf(stderr, "cannot hold connection %d\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::vector<double> lat;
  for (int i = 0; i < tries; i++) {
    auto t0 = Clock::now();
    int fd = connect_one();
    if (fd < 0 || !one_request(fd)) errors++;
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (fd >= 0) close(fd);
  }
  double p50 = pct(lat, 0.5), p99 = pct(lat, 0.99);
  printf("%.1f %.1f %d\n", p50, p99, errors);
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: ui_bench_client port path clients|hold requests|held tries\n");
    return 2;
  }
  port = atoi(argv[1]);
  request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (strcmp(argv[3], "hold") == 0) {
    if (argc != 6) {
      fprintf(stderr, "usage: ui_bench_client port path hold held tries\n");
      return 2;
    }
    return run_hold(atoi(argv[4]), atoi(argv[5]));
  }
  return run_load(atoi(argv[3]), atoi(argv[4]));
}
