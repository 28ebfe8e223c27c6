// Date and time of the simulated gateway: two clocks that run over the machine's monotonic
// clock, and an SNTP client (RFC 4330) that sets the system clock from a real server.
#include "time_state.hpp"
#include "store.hpp"

#include "monotonic.hpp"

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {
namespace {

constexpr int64_t ns_per_s = 1000000000;

// Trivially destructible, so that an SDK thread still running at exit reads valid memory.
struct Clocks {
  std::atomic<int64_t> offset[2];  // UTC ns minus monotonic ns, per QM_CLOCK_*
  std::atomic<unsigned> generation;
};

int64_t machine_offset() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * ns_per_s + ts.tv_nsec -
         static_cast<int64_t>(monotonic_ns());
}

Clocks &clocks() {
  static Clocks c{{machine_offset(), machine_offset()}, {0}};
  return c;
}

bool known_clock(int clock) { return clock == QM_CLOCK_RTC || clock == QM_CLOCK_SYSTEM; }

struct TimeState {
  std::mutex m;
  TimeSettings settings;
  bool busy = false;   // an exchange is under way
  std::thread worker;  // the last exchange's thread
  std::atomic<bool> stop{false};
  Registry<qm_system_sync_ntp_callback> callbacks;

  // An exchange still waiting for its answer ends at once; its outcome is still reported.
  void cancel() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(m);
      t = std::move(worker);
    }
    if (!t.joinable()) return;
    stop = true;
    t.join();
    stop = false;
  }
  // The simulator's callback bookkeeping is made first, so that at exit it outlives the
  // exchange that this destructor ends.
  TimeState() { (void)deregistration_waits(); }
  ~TimeState() { cancel(); }
};

TimeState &time_state() {
  static TimeState &s = *new TimeState;
  return s;
}

// ---- server names ----

struct Endpoint {
  std::string host, port;
};

// "host", "host:port", "[v6]" or "[v6]:port", or a bare IPv6 address; false when malformed.
bool parse_server(std::string_view s, Endpoint &out) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f) return false;
  std::string_view host = s, port = "123";
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = s.find(':');
             colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5) return false;
  long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return false;
  out.host.assign(host);
  out.port.assign(port);
  return true;
}

// ---- SNTP ----

constexpr uint64_t ntp_unix_delta = 2208988800u;  // 1900 to 1970, seconds

uint64_t get64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
void put64(unsigned char *p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// NTP timestamps wrap in 2036: a clear top bit means the era that starts then (RFC 4330, 3).
int64_t ntp_to_unix_ns(uint64_t ts) {
  int64_t secs = static_cast<int64_t>(ts >> 32);
  if (!(secs & 0x80000000)) secs += int64_t{1} << 32;
  secs -= static_cast<int64_t>(ntp_unix_delta);
  int64_t frac = static_cast<int64_t>(((ts & 0xffffffffu) * uint64_t{ns_per_s}) >> 32);
  return secs * ns_per_s + frac;
}
uint32_t unix_to_ntp_seconds(int64_t unix_ns) {
  return static_cast<uint32_t>(unix_ns / ns_per_s + static_cast<int64_t>(ntp_unix_delta));
}

bool same_peer(const sockaddr_storage &a, const sockaddr *b) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET) {
    auto *x = reinterpret_cast<const sockaddr_in *>(&a);
    auto *y = reinterpret_cast<const sockaddr_in *>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto *x = reinterpret_cast<const sockaddr_in6 *>(&a);
    auto *y = reinterpret_cast<const sockaddr_in6 *>(b);
    return x->sin6_port == y->sin6_port &&
           memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

constexpr int refused = -1;  // nobody listens at that address

// One request to one address of the server; on QM_NTP_SYNCED, offset is what the system
// clock is behind.
int ask(const addrinfo *to, int timeout_ms, const std::atomic<bool> &stop, int64_t &offset) {
  int fd = socket(to->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refused;  // e.g. no IPv6 here
  std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { close(*f); });

  unsigned char req[48] = {};
  req[0] = 0x23;  // LI 0, version 4, mode 3 (client)
  // The transmit field comes back as the originate field: a random fraction makes an
  // answer to this request hard to forge. The offset is reckoned from t1 itself.
  static thread_local std::mt19937 rng{std::random_device{}()};
  int64_t t1 = clock_now(QM_CLOCK_SYSTEM);
  uint64_t sent = uint64_t{unix_to_ntp_seconds(t1)} << 32 | rng();
  put64(req + 40, sent);
  // Connected, so that the ICMP error of a port where nobody listens comes back as
  // ECONNREFUSED: an unconnected UDP socket never hears it, and would wait out the timeout.
  if (connect(fd, to->ai_addr, to->ai_addrlen) != 0) return refused;
  if (send(fd, req, sizeof req, 0) != sizeof req) return refused;

  uint64_t deadline = monotonic_ns() + static_cast<uint64_t>(timeout_ms) * 1000000u;
  for (;;) {
    if (stop) return QM_NTP_SYNC_FAILURE;
    uint64_t now = monotonic_ns();
    if (now >= deadline) return QM_NTP_SYNC_FAILURE;
    int wait = static_cast<int>(std::min<uint64_t>((deadline - now) / 1000000u + 1, 50));
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait) <= 0) continue;
    unsigned char buf[128];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
      // An ICMP error for the server's port: nobody answers there.
      if (errno == ECONNREFUSED) return refused;
      continue;
    }
    int64_t t4 = clock_now(QM_CLOCK_SYSTEM);
    // Another sender, or an answer to some other request: not ours, keep waiting.
    if (!same_peer(from, to->ai_addr)) continue;
    if (n < 48 || get64(buf + 24) != sent) continue;
    int li = buf[0] >> 6, version = buf[0] >> 3 & 7, mode = buf[0] & 7, stratum = buf[1];
    uint64_t receive = get64(buf + 32), transmit = get64(buf + 40);
    // Server mode only; stratum 0 is a kiss-o'-death; an alarm or stratum above 15 means
    // the server is not synchronised itself.
    if (mode != 4 || version < 1 || version > 4 || li == 3 || stratum == 0 || stratum > 15 ||
        transmit == 0)
      return QM_NTP_SYNC_FAILURE;
    int64_t t3 = ntp_to_unix_ns(transmit);
    int64_t t2 = receive ? ntp_to_unix_ns(receive) : t3;
    offset = ((t2 - t1) + (t3 - t4)) / 2;
    return QM_NTP_SYNCED;
  }
}

// The server's addresses in turn, while one refuses or stays silent: a name such as
// localhost may give ::1 first to a server that listens on 127.0.0.1 only, and a refusal
// may never come back. Each address gets an equal share of what is left of the timeout.
int exchange(const std::string &server, int timeout_ms, const std::atomic<bool> &stop,
             int64_t &offset) {
  Endpoint ep;
  if (!parse_server(server, ep)) return QM_NTP_SYNC_FAILURE;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &found) != 0 || !found)
    return QM_NTP_SYNC_FAILURE;
  std::unique_ptr<addrinfo, void (*)(addrinfo *)> guard(found, freeaddrinfo);
  int count = 0;
  for (const addrinfo *a = found; a; a = a->ai_next) count++;
  uint64_t deadline = monotonic_ns() + static_cast<uint64_t>(timeout_ms) * 1000000u;
  for (const addrinfo *a = found; a; a = a->ai_next, count--) {
    uint64_t now = monotonic_ns();
    if (now >= deadline) break;
    int share = static_cast<int>((deadline - now) / 1000000u / static_cast<uint64_t>(count));
    int state = ask(a, std::max(share, 1), stop, offset);
    if (stop) return QM_NTP_SYNC_FAILURE;
    // A last address's own verdict stands; before that, only an answer ends the search.
    if (state == QM_NTP_SYNCED || (state != refused && count == 1)) return state;
  }
  return QM_NTP_SYNC_FAILURE;
}

void run_exchange(TimeState *s) {
  mark_sdk_thread();
  TimeSettings t;
  {
    std::lock_guard<std::mutex> g(s->m);
    t = s->settings;
  }
  int state = QM_NTP_NO_SERVER_DEFINED;
  if (!t.ntp_server.empty()) {
    int64_t offset = 0;
    state = exchange(t.ntp_server, t.timeout_ms, s->stop, offset);
    if (state == QM_NTP_SYNCED) clock_set(QM_CLOCK_SYSTEM, clock_now(QM_CLOCK_SYSTEM) + offset);
  }
  {
    // Free before the report, so that a listener may start the next exchange at once.
    std::lock_guard<std::mutex> g(s->m);
    s->busy = false;
  }
  report_ntp(state);
}

// The NTP server; the clocks are not kept (a gateway sets them again from NTP).
void save_time(StoredRows &rows) {
  rows.emplace_back("ntp_server", stored_text(time_settings().ntp_server));
}

void load_time(const StoredRows &rows) {
  auto &s = time_state();
  std::lock_guard<std::mutex> g(s.m);
  for (auto &[name, v] : rows)
    if (name == "ntp_server" && v.kind == Stored::Text) s.settings.ntp_server = v.s;
}

StoredArea stored_time("time", save_time, load_time);

ResetHook reset_time([] {
  auto &s = time_state();
  s.cancel();
  {
    std::lock_guard<std::mutex> g(s.m);
    s.settings = TimeSettings{};
  }
  auto &c = clocks();
  c.offset[QM_CLOCK_RTC] = machine_offset();
  c.offset[QM_CLOCK_SYSTEM] = machine_offset();
  c.generation++;
});

}  // namespace

int64_t clock_now(int clock) {
  return static_cast<int64_t>(monotonic_ns()) + clocks().offset[clock ? 1 : 0].load();
}

void clock_set(int clock, int64_t unix_ns) {
  auto &c = clocks();
  c.offset[clock ? 1 : 0] = unix_ns - static_cast<int64_t>(monotonic_ns());
  if (clock == QM_CLOCK_SYSTEM) c.generation++;
}

unsigned clock_generation() { return clocks().generation.load(); }

int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void utc_from_unix(int64_t secs, struct tm *out) {
  int64_t days = secs / 86400 - (secs % 86400 < 0);
  int64_t rest = secs - days * 86400;
  // civil_from_days: the inverse of days_from_civil
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  int64_t y = yoe + era * 400 + (m <= 2);
  *out = tm{};
  out->tm_year = static_cast<int>(y - 1900);
  out->tm_mon = m - 1;
  out->tm_mday = d;
  out->tm_hour = static_cast<int>(rest / 3600);
  out->tm_min = static_cast<int>(rest % 3600 / 60);
  out->tm_sec = static_cast<int>(rest % 60);
  out->tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  out->tm_yday = static_cast<int>(days - days_from_civil(y, 1, 1));
}

bool valid_date(int64_t year, int month, int day) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap);
}

TimeSettings time_settings() {
  auto &s = time_state();
  std::lock_guard<std::mutex> g(s.m);
  return s.settings;
}

void set_time_settings(const TimeSettings &t) {
  auto &s = time_state();
  std::lock_guard<std::mutex> g(s.m);
  s.settings = t;
}

void report_ntp(int state) {
  time_state().callbacks.fire([&](auto &e) { e.fn(state, e.ctx); });
}

void describe(Value &v, const qm_system_date_time &d) {
  field(v, "year", I(int64_t{d.tm.tm_year} + 1900));
  field(v, "month", I(int64_t{d.tm.tm_mon} + 1));
  field(v, "day", I(d.tm.tm_mday));
  field(v, "hour", I(d.tm.tm_hour));
  field(v, "min", I(d.tm.tm_min));
  field(v, "sec", I(d.tm.tm_sec));
  field(v, "clock", I(d.clock));
}

}  // namespace sim

using sim::I;
using sim::S;

extern "C" {

int qm_system_set_date_time(const qm_system_date_time *dt) {
  if (!dt) return QM_STATUS_INVALID_PARAMETER;
  SIM_ENTER(sim::Rec(*dt));
  const tm &t = dt->tm;
  int64_t year = int64_t{t.tm_year} + 1900;
  if (!sim::known_clock(dt->clock) || t.tm_sec < 0 || t.tm_sec > 59 || t.tm_min < 0 ||
      t.tm_min > 59 || t.tm_hour < 0 || t.tm_hour > 23 ||
      !sim::valid_date(year, t.tm_mon + 1, t.tm_mday))
    return QM_STATUS_INVALID_PARAMETER;
  int64_t secs = sim::days_from_civil(year, t.tm_mon + 1, t.tm_mday) * 86400 + t.tm_hour * 3600 +
                 t.tm_min * 60 + t.tm_sec;
  sim::clock_set(dt->clock, secs * sim::ns_per_s);
  return QM_STATUS_OK;
}

int qm_system_get_date_time(int clock, struct tm **out) {
  SIM_ENTER(I(clock));
  if (!out || !sim::known_clock(clock)) return QM_STATUS_INVALID_PARAMETER;
  int64_t ns = sim::clock_now(clock);
  int64_t secs = ns / sim::ns_per_s - (ns % sim::ns_per_s < 0);
  auto *t = static_cast<struct tm *>(calloc(1, sizeof(struct tm)));
  if (!t) return QM_STATUS_RESOURCE_UNAVAILABLE;
  sim::utc_from_unix(secs, t);
  *out = t;
  return QM_STATUS_OK;
}

int qm_system_get_ntp_server(char **server) {
  SIM_ENTER();
  if (!server) return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  auto t = sim::time_settings();
  *server = nullptr;
  if (t.ntp_server.empty()) return QM_STATUS_OK;
  *server = sim::dup(t.ntp_server);
  return *server ? QM_STATUS_OK : QM_STATUS_RESOURCE_UNAVAILABLE;
}

int qm_system_set_ntp_server(const char *server) {
  SIM_ENTER(S(server));
  if (!server) return QM_STATUS_INVALID_PARAMETER;
  sim::Endpoint ep;
  if (*server && !sim::parse_server(server, ep)) return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  {
    auto &s = sim::time_state();
    std::lock_guard<std::mutex> g(s.m);
    s.settings.ntp_server = server;
  }
  return sim::persist("time");
}

int qm_system_sync_ntp(void) {
  SIM_ENTER();
  auto &s = sim::time_state();
  std::thread old;
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.busy) return QM_STATUS_RESOURCE_BUSY;
    s.busy = true;
    old = std::move(s.worker);
  }
  if (old.joinable()) old.join();
  std::lock_guard<std::mutex> g(s.m);
  s.worker = std::thread(sim::run_exchange, &s);
  return QM_STATUS_OK;
}

int qm_system_sync_ntp_register_callback(qm_system_sync_ntp_callback callback, void *context) {
  SIM_ENTER();
  if (!callback) return QM_STATUS_INVALID_PARAMETER;
  return sim::time_state().callbacks.add(callback, context);
}

int qm_system_sync_ntp_deregister_callback(qm_system_sync_ntp_callback callback, void *context) {
  SIM_ENTER();
  return sim::time_state().callbacks.remove(callback, context);
}
}
