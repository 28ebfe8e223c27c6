// The simulated GPS receiver: while it is enabled and a stream is registered, a thread of
// the SDK produces one fix per reporting interval as NMEA 0183 text, from a track or a
// recorded file, handed over in chunks of varying size.
#include "gps_state.hpp"

#include "monotonic.hpp"
#include "time_state.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace sim {
namespace {

constexpr size_t chunk_max = 512;  // what one callback may carry

std::vector<TrackPoint> default_track() {
  // A loop of about 150 metres round a block, driven at some 20 knots.
  return {{59.32420, 18.07040, 12.0}, {59.32428, 18.07055, 11.8}, {59.32436, 18.07070, 11.5},
          {59.32444, 18.07055, 11.3}, {59.32452, 18.07040, 11.6}, {59.32444, 18.07025, 12.1},
          {59.32436, 18.07010, 12.5}, {59.32428, 18.07025, 12.2}};
}

GpsSettings defaults() {
  GpsSettings s;
  s.track = default_track();
  return s;
}

// One recorded fix: its sentences and, when one of them carries it, its UTC time of day.
struct Recorded {
  std::string text;
  double tod = -1;  // seconds since midnight
};

// Lines grouped into fixes, each line as recorded (AIS "!" sentences and any other line
// included, its own line ending kept): a new fix starts where the time of day changes, or
// where a stamped sentence type of the fix under way comes again (a stamp that did not
// advance).
std::vector<Recorded> split_recording(const std::string &text) {
  std::vector<Recorded> fixes;
  std::vector<std::string> types;  // of the fix under way
  bool crlf = text.find("\r\n") != std::string::npos;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string raw =
        text.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    // The last line without its ending gets the file's, so that rounds do not run together.
    if (raw.back() != '\n') raw += crlf ? "\r\n" : "\n";
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    double tod = -1;
    std::string type = line.size() >= 6 && line[0] == '$' ? line.substr(3, 3) : std::string();
    // GGA, RMC, GLL and ZDA carry hhmmss(.ss) in their first field (GLL in its fifth).
    size_t field = type == "GLL" ? 5 : 1;
    if (type == "GGA" || type == "RMC" || type == "ZDA" || type == "GLL") {
      size_t at = 0;
      for (size_t i = 0; i < field && at != std::string::npos; i++) at = line.find(',', at + 1);
      if (at != std::string::npos && line.size() > at + 6) {
        const char *p = line.c_str() + at + 1;
        int h, m;
        double sec;
        if (sscanf(p, "%2d%2d%lf", &h, &m, &sec) == 3) tod = h * 3600 + m * 60 + sec;
      }
    }
    // Only the stamped types count: a GSV comes in several pages per fix.
    bool stamped = type == "GGA" || type == "RMC" || type == "ZDA" || type == "GLL";
    bool repeated = stamped && std::find(types.begin(), types.end(), type) != types.end();
    if (fixes.empty() || repeated ||
        (tod >= 0 && fixes.back().tod >= 0 && tod != fixes.back().tod)) {
      fixes.push_back({});
      types.clear();
    }
    if (stamped) types.push_back(type);
    if (fixes.back().tod < 0) fixes.back().tod = tod;
    fixes.back().text += raw;
  }
  return fixes;
}

struct GpsState {
  std::mutex m;
  std::condition_variable cv;
  GpsSettings settings = defaults();
  std::vector<Recorded> recording;
  unsigned version = 0;    // counts setting changes: the receiver starts over
  bool producing = false;  // a fix is being handed over
  long demanded = 0;       // fixes asked for at once, besides the interval's
  bool stop = false;
  std::thread receiver;
  std::atomic<uint64_t> sent{0};
  Registry<qm_gps_nmea_cb> streams;

  void wake() {
    if (!receiver.joinable()) receiver = std::thread([this] { run(); });
    cv.notify_all();
  }
  // Until the fix under way is handed over; not on the receiver itself.
  void settle(std::unique_lock<std::mutex> &g) {
    if (std::this_thread::get_id() == receiver.get_id()) return;
    cv.wait(g, [&] { return !producing; });
  }
  void run();

  // The simulator's callback bookkeeping is made first, so that at exit it outlives the
  // receiver, which this destructor stops.
  GpsState() { (void)deregistration_waits(); }
  ~GpsState() {
    {
      std::lock_guard<std::mutex> g(m);
      stop = true;
    }
    cv.notify_all();
    if (receiver.joinable()) receiver.join();
  }
};

GpsState &gps_state() {
  static GpsState &s = *new GpsState;
  return s;
}

// Chunks of the fix's text, in one of three ways by turns: a sentence each; as many whole
// sentences as fit; cuts anywhere, so that sentences are split between chunks.
std::vector<std::string> chunk(const std::string &text, long index, std::mt19937 &rng) {
  std::vector<std::string> out;
  switch (index % 3) {
    case 0:
      for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos) + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
      }
      break;
    case 1:
      for (size_t pos = 0; pos < text.size();) {
        size_t end = pos;
        for (;;) {
          size_t next = text.find('\n', end);
          if (next == std::string::npos || next + 1 - pos > chunk_max) break;
          end = next + 1;
        }
        if (end == pos) end = std::min(text.size(), pos + chunk_max);  // a sentence too long
        out.push_back(text.substr(pos, end - pos));
        pos = end;
      }
      break;
    default: {
      std::uniform_int_distribution<size_t> len(1, 200);
      for (size_t pos = 0; pos < text.size();) {
        size_t n = std::min(len(rng), text.size() - pos);
        out.push_back(text.substr(pos, n));
        pos += n;
      }
    }
  }
  return out;
}

size_t count_sentences(const std::string &text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

void GpsState::run() {
  mark_sdk_thread();
  std::unique_lock<std::mutex> g(m);
  unsigned seen = ~0u, clock_seen = ~0u;
  long index = 0;
  int64_t anchor = 0;  // UTC of fix 0
  uint64_t next = 0;   // monotonic time of the next fix
  std::mt19937 rng;
  while (!stop) {
    bool active = settings.present && settings.enabled && !streams.empty();
    if (!active) {
      next = 0;
      cv.wait(g);
      continue;
    }
    if (version != seen || clock_generation() != clock_seen) {
      // Fix times follow the simulated clock from here, one interval apart.
      seen = version;
      clock_seen = clock_generation();
      anchor = clock_now(QM_CLOCK_SYSTEM) / 1000000000 * 1000000000;  // on the second
      index = 0;
      rng.seed(settings.seed);
      next = 0;
    }
    double seconds = settings.interval;
    if (!recording.empty() && index > 0) {
      // A recording keeps the pace at which it was made.
      const Recorded &prev = recording[(index - 1) % recording.size()];
      const Recorded &cur = recording[index % recording.size()];
      double d = cur.tod - prev.tod;
      if (cur.tod >= 0 && prev.tod >= 0 && d > 0 && d < 3600) seconds = d;
    }
    auto period = static_cast<uint64_t>(seconds * 1e9 / settings.time_scale);
    uint64_t now = monotonic_ns();
    if (next == 0) next = now;  // the first fix comes at once
    bool on_demand = demanded > 0;
    if (!on_demand && now < next) {
      cv.wait_for(g, std::chrono::nanoseconds(next - now));
      continue;
    }
    std::string text =
        recording.empty()
            ? nmea_fix(settings, anchor + index * int64_t{settings.interval} * 1000000000, index)
            : recording[index % recording.size()].text;
    auto chunks = chunk(text, index, rng);
    producing = true;
    g.unlock();
    for (auto &c : chunks) report_nmea(c.c_str());
    sent += count_sentences(text);
    g.lock();
    producing = false;
    cv.notify_all();
    index++;
    if (on_demand)
      demanded--;
    else  // behind by more than a fix (a slow machine): carry on from now rather than rush
      next = next + period < now ? now : next + period;
  }
}

ResetHook reset_gps([] {
  auto &s = gps_state();
  std::unique_lock<std::mutex> g(s.m);
  s.settings = defaults();
  s.recording.clear();
  s.version++;
  s.demanded = 0;
  s.settle(g);
  s.sent = 0;
});

// ---- NMEA text ----

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return std::string(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

// ddmm.mmmm (dd of `digits` width) and the hemisphere letter.
std::string angle(double deg, int digits, char pos, char neg, char &hemi) {
  hemi = deg < 0 ? neg : pos;
  long long units = std::llround(std::fabs(deg) * 60 * 10000);  // 1e-4 minutes
  long long d = units / 600000, rem = units % 600000;
  return format("%0*lld%02lld.%04lld", digits, d, rem / 10000, rem % 10000);
}

}  // namespace

std::string nmea_sentence(std::string_view body) {
  unsigned char sum = 0;
  for (unsigned char c : body) sum ^= c;
  std::string s = "$";
  s += body;
  s += format("*%02X\r\n", sum);
  return s;
}

std::string nmea_fix(const GpsSettings &s, int64_t unix_ns, long index) {
  static const TrackPoint nowhere{0, 0, 0};
  size_t n = s.track.size();
  const TrackPoint &p = n ? s.track[static_cast<size_t>(index) % n] : nowhere;
  const TrackPoint &q = n ? s.track[static_cast<size_t>(index + 1) % n] : nowhere;
  // Speed and course towards the next point, reached one interval later.
  constexpr double metres_per_degree = 111320, pi = 3.14159265358979323846;
  double north = (q.lat - p.lat) * metres_per_degree;
  // The short way round: a hop across the antimeridian is a few metres, not the globe.
  double dlon = std::remainder(q.lon - p.lon, 360.0);
  double east = dlon * metres_per_degree * std::cos(p.lat * pi / 180);
  double knots = std::hypot(north, east) / s.interval * 3600 / 1852;
  double course = std::fmod(std::atan2(east, north) * 180 / pi + 360, 360);

  int64_t secs = unix_ns / 1000000000 - (unix_ns % 1000000000 < 0);
  int cs = static_cast<int>((unix_ns - secs * 1000000000) / 10000000);
  tm t{};
  utc_from_unix(secs, &t);
  std::string hms = format("%02d%02d%02d.%02d", t.tm_hour, t.tm_min, t.tm_sec, cs);
  std::string dmy = format("%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100);

  int in_view = std::clamp(s.satellites, 0, 32);
  int used = std::min(in_view, 12);
  bool fix = used >= 4;
  char ns, ew;
  std::string lat = angle(p.lat, 2, 'N', 'S', ns), lon = angle(p.lon, 3, 'E', 'W', ew);

  std::string out;
  out += nmea_sentence(format("GPGGA,%s,%s,%c,%s,%c,%d,%02d,0.9,%.1f,M,25.0,M,,", hms.c_str(),
                              lat.c_str(), ns, lon.c_str(), ew, fix ? 1 : 0, used, p.alt));
  out += nmea_sentence(format("GPRMC,%s,%c,%s,%c,%s,%c,%.2f,%.1f,%s,,,%c", hms.c_str(),
                              fix ? 'A' : 'V', lat.c_str(), ns, lon.c_str(), ew, knots, course,
                              dmy.c_str(), fix ? 'A' : 'N'));
  std::string gsa = format("GPGSA,A,%d", fix ? 3 : 1);
  auto prn = [](int i) { return (i * 7) % 32 + 1; };  // distinct for i < 32
  for (int i = 0; i < 12; i++) gsa += i < used ? format(",%02d", prn(i)) : std::string(",");
  out += nmea_sentence(gsa + ",1.6,0.9,1.3");
  int pages = std::max(1, (in_view + 3) / 4);
  for (int page = 0; page < pages; page++) {
    std::string gsv = format("GPGSV,%d,%d,%02d", pages, page + 1, in_view);
    for (int i = page * 4; i < std::min(in_view, page * 4 + 4); i++) {
      long drift = index / 10;
      gsv += format(",%02d,%02ld,%03ld,%02ld", prn(i), 10 + (i * 13 + drift) % 80,
                    (i * 47 + drift) % 360, 20 + (i * 7 + index) % 30);
    }
    out += nmea_sentence(gsv);
  }
  return out;
}

GpsSettings gps_settings() {
  auto &s = gps_state();
  std::lock_guard<std::mutex> g(s.m);
  return s.settings;
}

std::string check_recording(const std::string &text) {
  auto fixes = split_recording(text);
  size_t sentences = 0;
  for (auto &f : fixes)
    for (size_t at = 0; (at = f.text.find('$', at)) != std::string::npos; at++) sentences++;
  if (sentences == 0) return "holds no NMEA sentence";
  if (fixes.size() < 2) return {};
  for (size_t i = 1; i < fixes.size(); i++) {
    double d = fixes[i].tod - fixes[i - 1].tod;
    if (fixes[i].tod >= 0 && fixes[i - 1].tod >= 0 && (d > 0 || d < -43200)) return {};
  }
  return "has time stamps that never advance";
}

void set_gps_settings(const GpsSettings &n) {
  auto recording = split_recording(n.replay);
  auto &s = gps_state();
  std::unique_lock<std::mutex> g(s.m);
  s.settings = n;
  s.recording = std::move(recording);
  s.version++;
  if (!n.enabled) s.settle(g);
  s.wake();
}

void report_nmea(const char *chunk) {
  gps_state().streams.fire([&](auto &e) { e.fn(chunk, e.ctx); });
}

uint64_t gps_sentences_sent() { return gps_state().sent.load(); }

void gps_demand(long fixes) {
  auto &s = gps_state();
  std::lock_guard<std::mutex> g(s.m);
  s.demanded += fixes;
  s.wake();
}

}  // namespace sim

using sim::I;

extern "C" {

int qm_gps_register_nmea_callback(qm_gps_nmea_cb callback, void *context) {
  SIM_ENTER();
  if (!callback) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::gps_state();
  int status = s.streams.add(callback, context);
  std::lock_guard<std::mutex> g(s.m);
  s.wake();
  return status;
}

int qm_gps_deregister_nmea_callback(qm_gps_nmea_cb callback, void *context) {
  SIM_ENTER();
  return sim::gps_state().streams.remove(callback, context);
}

int qm_gps_set_enabled(int enabled) {
  SIM_ENTER(I(enabled));
  auto &s = sim::gps_state();
  std::unique_lock<std::mutex> g(s.m);
  if (!s.settings.present) return QM_STATUS_RESOURCE_UNAVAILABLE;
  if (enabled != 0 && enabled != 1) return QM_STATUS_INVALID_PARAMETER;
  s.settings.enabled = enabled == 1;
  if (!enabled) s.settle(g);
  s.wake();
  return QM_STATUS_OK;
}

int qm_gps_set_reporting_interval(int interval) {
  SIM_ENTER(I(interval));
  auto &s = sim::gps_state();
  std::lock_guard<std::mutex> g(s.m);
  if (!s.settings.present) return QM_STATUS_RESOURCE_UNAVAILABLE;
  if (interval < 1 || interval > 3600) return QM_STATUS_INVALID_PARAMETER;
  s.settings.interval = interval;
  s.version++;
  s.wake();
  return QM_STATUS_OK;
}

int qm_gps_get_status(qm_gps_status **status) {
  // An injected failure still hands the record over, as a careless SDK may: the caller
  // frees it whatever the status.
  std::optional<int> fault = sim::enter(__func__, {});
  if (!status) return QM_STATUS_INVALID_PARAMETER;
  auto *r = static_cast<qm_gps_status *>(calloc(1, sizeof(qm_gps_status)));
  if (!r) return QM_STATUS_RESOURCE_UNAVAILABLE;
  auto &s = sim::gps_state();
  std::lock_guard<std::mutex> g(s.m);
  r->flags = static_cast<uint8_t>((s.settings.present ? QM_GPS_PRESENT : 0) |
                                  (s.settings.present && s.settings.enabled ? QM_GPS_ENABLED : 0));
  r->interval = s.settings.interval;
  *status = r;
  return fault ? *fault : QM_STATUS_OK;
}
}
