// The simulated gateway's web UI: a real HTTP/1.1 server on 127.0.0.1 (libmicrohttpd, one
// polling thread for every connection), pages listed at "/", URL handlers called on a
// bounded set of SDK threads while their connection is suspended, and log-in sessions with
// their events.
#include "ui_state.hpp"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr const char *cookie_name = "gwsession";
// Connections past the limit that are still accepted, to be told 503; beyond these the
// kernel's backlog holds new ones until a connection ends.
constexpr long long over_limit = 16;

struct Route {
  qm_ui_url_cb fn;
  void *ctx;
};

struct Session {
  std::string token;
  Clock::time_point last;
  std::string user;
};

struct Throttle {
  int failures = 0;
  Clock::time_point until;
};

struct Running;

// One connection; its record lives from the library's start to its close notice.
struct Conn {
  Running *run;
  int fd;
  uint32_t addr;              // IPv4, network order
  Clock::time_point head_at;  // request line read, head not complete yet
  bool in_head = false;
  std::string target;  // the raw request target of the request being read
};

// One request from its complete head to the library's completion notice.
struct Req {
  Running *run;
  MHD_Connection *conn;
  Conn *c;
  std::string method, path, target, body;
  bool answered = false, suspended = false, too_big = false;
  unsigned long long dropped = 0;  // of a body past the limit
  int kind = 0;                    // 0 get, 1 JSON
  int flag = 0;
  // Filled by the SDK thread before the connection resumes.
  bool found = false;
  std::string answer;
  Req *next = nullptr;  // in the SDK threads' queue
};

// One run of the server on its listening socket.
struct Running {
  MHD_Daemon *d = nullptr;
  int port = 0;
  int listen_fd = -1;
  std::atomic<int> in_flight{0};  // requests with a head, not completed
  std::atomic<int> suspended{0};  // requests with a URL handler
  std::atomic<int> connections{0};
  // Being stopped: no connection may be suspended any more, as the library cannot stop
  // with one. Set before suspended is read, as suspended is raised before this is read.
  std::atomic<bool> closing{false};
  // What the library was started with; a change starts another run on the same socket.
  long long connections_limit = 0, head_bytes = 0, head_lines = 0, keep_alive_ms = 0;
  // The run's own polling thread (poll_loop): it waits on the library's epoll set and on
  // `wake`, which every resume posts.
  int ep = -1, wake = -1;
  std::atomic<bool> stop_polling{false};
  std::thread poller;
};

// Threads that call URL handlers; at most `waiting`, started as requests need them and
// reused, with small stacks, so that their address space stays small on a 32-bit target.
// An idle SDK thread, waiting for the one request it is given. Each has its own wake-up so
// that a request wakes one thread, the one idle last (its stack and caches still warm),
// and the thread runs it without taking the shared lock first.
struct Slot {
  std::atomic<Req *> job{nullptr};
  sem_t wake;  // posted once for each time the slot is taken off the idle stack
  Slot *next = nullptr;
  bool on_stack = false;
};

struct Workers {
  std::mutex m;
  Req *head = nullptr, *tail = nullptr;      // waiting for a thread: every one is busy
  Slot *idle = nullptr;                      // the last idle on top
  std::vector<pthread_t> threads, finished;  // running; ended, to be joined
  int queued = 0, busy = 0;                  // busy: taken and not done
  bool stopping = false;
  std::atomic<Slot *> spinner{nullptr};  // on the idle stack while it is set
};

// Threads that serve one request each for the control interface; joined, a finished one at
// the next start and the rest at shutdown.
struct RequestThreads {
  std::mutex m;
  std::condition_variable cv;
  std::map<int, std::thread> running;
  std::vector<std::thread> finished;
  int next = 0;

  void start(std::function<void()> fn) {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> g(m);
      ended.swap(finished);
      int id = next++;
      // The thread takes m before it looks itself up, so it is always found.
      running.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                        fn();
                        fn = nullptr;
                        std::lock_guard<std::mutex> g(m);
                        auto it = running.find(id);
                        finished.push_back(std::move(it->second));
                        running.erase(it);
                        cv.notify_all();
                      }));
    }
    for (auto &t : ended) t.join();
  }
  void join_all() {
    std::vector<std::thread> ended;
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return running.empty(); });
      ended.swap(finished);
    }
    for (auto &t : ended) t.join();
  }
};

struct UiState {
  std::mutex m;
  std::condition_variable cv;  // waiting or a run's requests went down
  // Apart from cv, which every request notifies: a keeper woken by each would cost every
  // request a context switch.
  std::condition_variable keeper_cv;  // a run retired; the keeper's stop
  UiSettings settings;
  UiStats stats;
  std::vector<std::pair<std::string, std::string>> pages;  // title, url
  std::map<std::string, Route, std::less<>> routes[2];     // get, JSON
  std::map<int, Session> sessions;
  std::unordered_map<uint32_t, Throttle> throttles;
  int next_session = 1;
  int waiting = 0;
  bool stopping = false;

  std::mutex server_m;  // start and stop; never held while a request is served
  Running *running = nullptr;
  std::vector<Running *> retired;  // moved or restarted; stopped once nothing is in flight
  std::thread keeper;

  std::mutex handoff_m;  // a handler's answer, from its SDK thread to the polling thread
  std::mutex conns_m;    // the set, and every Conn's head fields
  std::set<Conn *> conns;

  Workers workers;
  Registry<qm_ui_session_cb> session_cbs;
  RequestThreads requests;

  void defaults() {
    settings = UiSettings{};
    if (const char *u = getenv("RIRIV_UI_USER")) settings.user = u;
    if (const char *p = getenv("RIRIV_UI_PASSWORD")) settings.password = p;
    if (const char *i = getenv("RIRIV_UI_SESSION_IDLE_MS")) {
      long long v = atoll(i);
      if (v > 0) settings.session_idle_ms = v;
    }
    if (const char *k = getenv("RIRIV_UI_KEEP_ALIVE_S")) {
      long long v = atoll(k);
      if (v > 0) settings.keep_alive_ms = v * 1000;
    }
  }
};

// Never destroyed: server threads may still run while the process exits.
UiState &ui() {
  static UiState *s = [] {
    auto *p = new UiState;
    p->defaults();
    return p;
  }();
  return *s;
}

// The library's own thread reports session events.
void mark_server_thread() {
  thread_local bool marked = false;
  if (!marked) {
    mark_sdk_thread();
    marked = true;
  }
}

// Length-independent comparisons, so that neither a cookie nor a password can be found
// byte by byte from answer times.
bool same_secret(const std::string &a, const std::string &b) {
  size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() != b.size();
  for (size_t i = 0; i < n; i++) {
    unsigned char x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

std::string new_token() {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

std::string header(MHD_Connection *c, const char *name) {
  const char *v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v ? v : "";
}

std::string cookie_of(MHD_Connection *c) {
  std::string all = header(c, "Cookie");
  std::string key = std::string(cookie_name) + "=";
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    size_t b = all.find_first_not_of(' ', at);
    if (b < end && all.compare(b, key.size(), key) == 0)
      return all.substr(b + key.size(), end - b - key.size());
    at = end + 1;
  }
  return {};
}

// The session the request's cookie names (its idle time starts again), or 0. Every session
// is compared, whatever matched before.
int session_of(MHD_Connection *c) {
  std::string token = cookie_of(c);
  if (token.empty()) return 0;
  auto &s = ui();
  std::lock_guard<std::mutex> g(s.m);
  int found = 0;
  for (auto &[id, sess] : s.sessions)
    if (same_secret(token, sess.token)) found = id;
  if (found) s.sessions[found].last = Clock::now();
  return found;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A path of this UI: one leading "/" and then a path character, so that neither "//host"
// nor "/\host" (which browsers read as another host) becomes a link, and nothing a browser
// would drop or rewrite inside it (white space, controls, backslashes).
bool is_local_path(const std::string &url) {
  static const char pchar[] = "-._~!$&'()*+,;=:@%";
  auto path_char = [](unsigned char c) { return isalnum(c) || strchr(pchar, c); };
  if (url.size() < 2 || url[0] != '/' || !path_char(static_cast<unsigned char>(url[1])))
    return false;
  for (unsigned char c : url)
    if (!path_char(c) && c != '/' && c != '?' && c != '#') return false;
  return true;
}

// From an application/x-www-form-urlencoded body.
std::string form_value(const std::string &body, const std::string &name) {
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    size_t eq = body.find('=', at);
    std::string key = body.substr(at, (eq < end ? eq : end) - at);
    if (key == name) {
      std::string out;
      for (size_t i = eq < end ? eq + 1 : end; i < end; i++) {
        char c = body[i];
        if (c == '+') {
          out += ' ';
        } else if (c == '%' && i + 2 < end && isxdigit(static_cast<unsigned char>(body[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(body[i + 2]))) {
          out += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += c;
        }
      }
      return out;
    }
    at = end + 1;
  }
  return {};
}

struct Answer {
  unsigned status = 200;
  std::string body, type;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;
  Answer() = default;
  Answer(unsigned st, std::string b, std::string t)
      : status(st), body(std::move(b)), type(std::move(t)) {}
};

MHD_Result send(MHD_Connection *c, const Answer &a) {
  MHD_Response *r = MHD_create_response_from_buffer(
      a.body.size(), const_cast<char *>(a.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  if (!a.type.empty()) MHD_add_response_header(r, "Content-Type", a.type.c_str());
  for (auto &[k, v] : a.headers) MHD_add_response_header(r, k.c_str(), v.c_str());
  if (a.close) MHD_add_response_header(r, "Connection", "close");
  MHD_Result ok = MHD_queue_response(c, a.status, r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result send_status(MHD_Connection *c, unsigned status, const char *text = nullptr,
                       bool close = false) {
  Answer a;
  a.status = status;
  if (text) {
    a.body = text;
    a.type = "text/plain; charset=utf-8";
  }
  a.close = close;
  return send(c, a);
}

Answer front_page(MHD_Connection *c) {
  std::vector<std::pair<std::string, std::string>> pages;
  {
    auto &s = ui();
    std::lock_guard<std::mutex> g(s.m);
    pages = s.pages;
  }
  bool in = session_of(c) != 0;
  std::string body =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Gateway</title></head>"
      "<body><h1>Gateway</h1>\n<ul id=\"pages\">\n";
  for (auto &[title, url] : pages) {
    // Only paths of this UI become links: a page URL can never run script or lead away.
    if (is_local_path(url))
      body += "<li><a href=\"" + html_escape(url) + "\">" + html_escape(title) + "</a></li>\n";
    else
      body += "<li>" + html_escape(title) + "</li>\n";
  }
  body += "</ul>\n";
  body += in ? "<form method=\"post\" action=\"/logout\"><button>Log out</button></form>\n"
             : "<p><a href=\"/login\">Log in</a></p>\n";
  body += "</body></html>\n";
  return Answer{200, body, "text/html; charset=utf-8"};
}

Answer login_form() {
  return Answer{
      200,
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Log in</title></head><body>"
      "<h1>Log in</h1><form method=\"post\" action=\"/login\">"
      "<p><label for=\"user\">User</label> <input id=\"user\" name=\"user\" "
      "autocomplete=\"username\" required></p>"
      "<p><label for=\"password\">Password</label> <input id=\"password\" name=\"password\" "
      "type=\"password\" autocomplete=\"current-password\" required></p>"
      "<p><button>Log in</button></p></form></body></html>\n",
      "text/html; charset=utf-8"};
}

bool wants_html(MHD_Connection *c) {
  std::string accept = header(c, "Accept");
  return accept.find("text/html") != std::string::npos;
}

Answer login(MHD_Connection *c, uint32_t addr, const std::string &body) {
  std::string type = header(c, "Content-Type");
  if (type.compare(0, 33, "application/x-www-form-urlencoded") != 0)
    return Answer{415, "log-in takes a form\n", "text/plain; charset=utf-8"};
  // Credentials only from the body: a query string ends up in logs and histories.
  std::string user = form_value(body, "user"), password = form_value(body, "password");
  auto &s = ui();
  int id = 0, dropped = 0;
  std::string token;
  long long retry_s = 0;
  {
    std::lock_guard<std::mutex> g(s.m);
    const UiSettings &cfg = s.settings;
    auto now = Clock::now();
    auto it = s.throttles.find(addr);
    if (it != s.throttles.end() && now < it->second.until) {
      s.stats.login_throttled++;
      retry_s = std::chrono::duration_cast<Ms>(it->second.until - now).count() / 1000 + 1;
    } else {
      // Both compared whatever the first gave; no credentials set means no log-in at all.
      bool ok = same_secret(user, cfg.user) & same_secret(password, cfg.password);
      if (ok && !cfg.user.empty() && !cfg.password.empty()) {
        if (it != s.throttles.end()) s.throttles.erase(it);
        if (static_cast<long long>(s.sessions.size()) >= cfg.sessions) {
          auto oldest =
              std::min_element(s.sessions.begin(), s.sessions.end(),
                               [](auto &a, auto &b) { return a.second.last < b.second.last; });
          dropped = oldest->first;
          s.sessions.erase(oldest);
        }
        id = s.next_session++;
        token = new_token();
        s.sessions[id] = Session{token, now, cfg.user};
      } else {
        s.stats.login_failed++;
        if (s.throttles.size() > 4096) {
          for (auto t = s.throttles.begin(); t != s.throttles.end();)
            t = now >= t->second.until ? s.throttles.erase(t) : std::next(t);
        }
        Throttle &t = s.throttles[addr];
        t.failures++;
        if (t.failures >= cfg.login_tries) {
          int doublings = std::min(t.failures - static_cast<int>(cfg.login_tries), 20);
          long long wait = std::min(cfg.login_delay_ms << doublings, 300000LL);
          t.until = now + Ms(wait);
        }
      }
    }
  }
  if (dropped) ui_report_session(dropped, QM_UI_SESSION_PURGE);
  if (retry_s) {
    Answer a{429, "too many failed log-ins; try again later\n", "text/plain; charset=utf-8"};
    a.headers.emplace_back("Retry-After", std::to_string(retry_s));
    return a;
  }
  if (!id) return Answer{403, "log-in refused\n", "text/plain; charset=utf-8"};
  Answer a;
  a.headers.emplace_back(
      "Set-Cookie", std::string(cookie_name) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  if (wants_html(c)) {
    a.status = 303;
    a.headers.emplace_back("Location", "/");
    a.body = "logged in\n";
    a.type = "text/plain; charset=utf-8";
  } else {
    a.body = "{\"session\":" + std::to_string(id) + "}";
    a.type = "application/json";
  }
  ui_report_session(id, QM_UI_SESSION_ADD);
  return a;
}

Answer logout(MHD_Connection *c) {
  int id = session_of(c);
  if (id) {
    auto &s = ui();
    std::lock_guard<std::mutex> g(s.m);
    s.sessions.erase(id);
  }
  Answer a;
  a.headers.emplace_back(
      "Set-Cookie", std::string(cookie_name) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  if (!id) {
    a.status = 401;
    return a;
  }
  a.status = 204;
  ui_report_session(id, QM_UI_SESSION_DEL);
  return a;
}

bool is_page_url(const std::string &url) {
  auto &s = ui();
  std::lock_guard<std::mutex> g(s.m);
  for (auto &p : s.pages)
    if (p.second == url) return true;
  return false;
}

// The host part of a Host or Origin authority is this server's; a port, if given, is its.
bool our_authority(std::string_view a, int port) {
  std::string_view host = a;
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(']') == std::string_view::npos) {
    host = a.substr(0, colon);
    if (a.substr(colon + 1) != std::to_string(port)) return false;
  }
  if (host == "127.0.0.1") return true;
  auto &s = ui();
  std::lock_guard<std::mutex> g(s.m);
  for (auto &h : s.settings.hosts)
    if (h.size() == host.size() && std::equal(h.begin(), h.end(), host.begin(), [](char x, char y) {
          return tolower(x) == tolower(y);
        }))
      return true;
  return false;
}

// Makes the run's polling thread run the library once more (poll_loop).
void wake_poller(Running *run) {
  uint64_t one = 1;
  (void)!write(run->wake, &one, sizeof one);
}

// ---- SDK threads that call URL handlers ----

constexpr int worker_idle_s = 10;
constexpr int spin_rounds = 2000;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  asm volatile("yield");
#endif
}

void join_finished(std::vector<pthread_t> &ended) {
  for (pthread_t t : ended) pthread_join(t, nullptr);
  ended.clear();
}

void serve_job(Req *r);

// Off the idle stack with its wake-up posted: by a request (job set) or by the stop.
void take_slot(Workers &w, Slot *slot, Req *job) {  // under w.m
  Slot **p = &w.idle;
  while (*p != slot) p = &(*p)->next;
  *p = slot->next;
  slot->on_stack = false;
  slot->job.store(job, std::memory_order_release);
  sem_post(&slot->wake);
}

// A request given to slot, the lock let go; or nullptr, the lock held, once the thread has
// been idle for long or is stopped.
// Another request follows the last one within microseconds under load: a short spin saves
// the sleep and the wake-up that would cost both threads a context switch.
Req *wait_for_job(Workers &w, Slot &slot, std::unique_lock<std::mutex> &g) {
  slot.job.store(nullptr, std::memory_order_relaxed);
  slot.next = w.idle;
  slot.on_stack = true;
  w.idle = &slot;
  g.unlock();
  // One thread spins at a time, and is given the next request: more would only take the
  // cores the loop and the polling thread need.
  Slot *none = nullptr;
  if (w.spinner.compare_exchange_strong(none, &slot, std::memory_order_acq_rel)) {
    for (int i = 0; i < spin_rounds && !slot.job.load(std::memory_order_acquire); i++) spin_pause();
    w.spinner.store(nullptr, std::memory_order_release);
  }
  bool posted = slot.job.load(std::memory_order_acquire) != nullptr;
  if (!posted) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += worker_idle_s;
    while (!(posted = sem_timedwait(&slot.wake, &until) == 0) && errno == EINTR) {}
  } else {
    sem_wait(&slot.wake);  // the post that goes with the job, if not in yet
  }
  if (posted) {
    if (Req *r = slot.job.load(std::memory_order_acquire)) return r;
    g.lock();  // woken by the stop
    return nullptr;
  }
  g.lock();
  if (slot.on_stack) {
    Slot **p = &w.idle;
    while (*p != &slot) p = &(*p)->next;
    *p = slot.next;
    slot.on_stack = false;
    return nullptr;
  }
  sem_wait(&slot.wake);  // taken just as the wait ran out: posted already
  Req *r = slot.job.load(std::memory_order_acquire);
  if (r) g.unlock();
  return r;
}

void *worker_main(void *) {
  mark_sdk_thread();
  // Woken, an SDK thread does not take the CPU from the polling thread or the loop it hands
  // the request to: under load some sixty of them wake at once, and each preempting those
  // two put every request behind them.
  sched_param none{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
  auto &w = ui().workers;
  Slot slot;
  sem_init(&slot.wake, 0, 0);
  std::unique_lock<std::mutex> g(w.m);
  for (;;) {
    Req *r = nullptr;
    if (w.head) {
      r = w.head;
      w.head = r->next;
      if (!w.head) w.tail = nullptr;
      w.queued--;
    } else if (!w.stopping) {
      r = wait_for_job(w, slot, g);
    }
    if (!r) {
      if (w.stopping) {
        if (w.head) continue;
        break;  // joined by the stop
      }
      // Idle for long: it goes, to be joined by the next start or the stop.
      pthread_t self = pthread_self();
      auto it = std::find_if(w.threads.begin(), w.threads.end(),
                             [&](pthread_t t) { return pthread_equal(t, self); });
      if (it != w.threads.end()) w.threads.erase(it);
      w.finished.push_back(self);
      break;
    }
    if (g.owns_lock()) g.unlock();  // given by hand, it is let go already
    serve_job(r);
    g.lock();
    w.busy--;
  }
  g.unlock();
  sem_destroy(&slot.wake);
  return nullptr;
}

// Queues r for an SDK thread, starting one when none is free. false when there are already
// as many as may wait, or no thread can be made: the request is then refused.
bool hand_to_worker(Req *r) {
  auto &s = ui();
  long long limit, stack_kb;
  {
    std::lock_guard<std::mutex> g(s.m);
    limit = s.settings.waiting;
    stack_kb = s.settings.stack_kb;
  }
  auto &w = s.workers;
  std::unique_lock<std::mutex> g(w.m);
  if (!w.finished.empty()) {
    std::vector<pthread_t> ended;
    ended.swap(w.finished);
    g.unlock();
    join_finished(ended);
    g.lock();
  }
  if (w.busy >= limit) {
    std::lock_guard<std::mutex> g2(s.m);
    s.stats.busy++;
    return false;
  }
  if (w.idle) {
    Slot *spinning = w.spinner.load(std::memory_order_acquire);
    w.busy++;
    take_slot(w, spinning && spinning->on_stack ? spinning : w.idle, r);
    return true;
  }
  if (w.threads.size() <= static_cast<size_t>(w.busy)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(
        &attr, std::max<size_t>(PTHREAD_STACK_MIN, static_cast<size_t>(stack_kb) * 1024));
    pthread_t t;
    int rc = pthread_create(&t, &attr, worker_main, nullptr);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      w.threads.push_back(t);
    } else {
      // No thread to take it now, nor one that frees up: refused, not held.
      std::lock_guard<std::mutex> g2(s.m);
      s.stats.thread_failures++;
      return false;
    }
  }
  r->next = nullptr;
  if (w.tail)
    w.tail->next = r;
  else
    w.head = r;
  w.tail = r;
  w.queued++;
  w.busy++;
  return true;
}

void stop_workers() {
  auto &w = ui().workers;
  std::vector<pthread_t> all;
  {
    std::lock_guard<std::mutex> g(w.m);
    w.stopping = true;
    while (w.idle) take_slot(w, w.idle, nullptr);
    all.swap(w.threads);
    all.insert(all.end(), w.finished.begin(), w.finished.end());
    w.finished.clear();
  }
  join_finished(all);
  std::lock_guard<std::mutex> g(w.m);
  w.stopping = false;
}

// ---- the library's callbacks, on its polling thread ----

void on_connection(void *cls, MHD_Connection *connection, void **socket_context,
                   MHD_ConnectionNotificationCode code) {
  auto &s = ui();
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto *c = new Conn{};
    c->run = static_cast<Running *>(cls);
    c->run->connections++;
    c->fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
    const sockaddr *a =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)->client_addr;
    c->addr = a && a->sa_family == AF_INET
                  ? reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr
                  : 0;
    *socket_context = c;
    std::lock_guard<std::mutex> g(s.conns_m);
    s.conns.insert(c);
    return;
  }
  auto *c = static_cast<Conn *>(*socket_context);
  if (!c) return;
  {
    // The socket is closed after this notice: the keeper no longer reaches it.
    std::lock_guard<std::mutex> g(s.conns_m);
    s.conns.erase(c);
  }
  c->run->connections--;
  delete c;
  *socket_context = nullptr;
}

// The request line is in: the head's deadline runs from here, and its target is kept raw,
// as the query reaches URL handlers undecoded.
void *on_request_line(void *, const char *uri, MHD_Connection *connection) {
  auto *c = static_cast<Conn *>(
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
  if (c) {
    std::lock_guard<std::mutex> g(ui().conns_m);
    c->head_at = Clock::now();
    c->in_head = true;
    c->target = uri;
  }
  return nullptr;
}

void on_completed(void *, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode) {
  auto *r = static_cast<Req *>(*con_cls);
  if (!r) return;
  r->run->in_flight--;
  delete r;
  *con_cls = nullptr;
  ui().cv.notify_all();
}

// Checks of a complete head; an answer when it is refused.
bool refuse_head(Req *r, MHD_Connection *conn, Answer &a) {
  auto &s = ui();
  long long lines, head_bytes, connections, body_bytes;
  {
    std::lock_guard<std::mutex> g(s.m);
    lines = s.settings.head_lines;
    head_bytes = s.settings.head_bytes;
    connections = s.settings.connections;
    body_bytes = s.settings.body_bytes;
  }
  a.close = true;
  if (r->run->connections > connections) {
    a.status = 503;
    a.body = "too many connections\n";
  } else if (MHD_get_connection_values(conn, MHD_HEADER_KIND, nullptr, nullptr) > lines ||
             static_cast<long long>(
                 MHD_get_connection_info(conn, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE)
                     ->header_size) > head_bytes) {
    a.status = 431;
    a.body = "request head too large\n";
  } else if (!our_authority(header(conn, "Host"), r->run->port)) {
    a.status = 421;
    a.body = "not a host of this server\n";
  } else if (r->method == "POST" && MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Origin") &&
             !([&] {
               std::string o = header(conn, "Origin");
               return o.compare(0, 7, "http://") == 0 &&
                      our_authority(std::string_view(o).substr(7), r->run->port);
             })()) {
    // A form or script of another site; cookies alone do not tell.
    a.status = 403;
    a.body = "cross-origin request refused\n";
  } else if (r->method != "GET" && r->method != "HEAD" && r->method != "POST") {
    a.status = 405;
    a.headers.emplace_back("Allow", "GET, HEAD, POST");
    a.close = false;
  } else {
    const char *len = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Content-Length");
    if (len && strtoull(len, nullptr, 10) > static_cast<unsigned long long>(body_bytes)) {
      a.status = 413;
      a.body = "request body too large\n";
    } else {
      return false;
    }
  }
  if (!a.body.empty()) a.type = "text/plain; charset=utf-8";
  return true;
}

MHD_Result on_request(void *cls, MHD_Connection *conn, const char *url, const char *method,
                      const char *, const char *upload_data, size_t *upload_size, void **con_cls) {
  mark_server_thread();
  auto *run = static_cast<Running *>(cls);
  auto *r = static_cast<Req *>(*con_cls);
  if (!r) {
    auto *c = static_cast<Conn *>(
        MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
    r = new Req{};
    r->run = run;
    r->conn = conn;
    r->c = c;
    r->method = method;
    r->path = url;
    {
      std::lock_guard<std::mutex> g(ui().conns_m);
      if (c) {
        c->in_head = false;
        r->target = std::move(c->target);
      }
    }
    *con_cls = r;
    run->in_flight++;
    Answer a;
    if (refuse_head(r, conn, a)) {
      r->answered = true;
      return send(conn, a);
    }
    return MHD_YES;
  }
  if (r->answered) {
    *upload_size = 0;  // the rest of a refused body goes with the connection
    return MHD_YES;
  }
  if (*upload_size) {
    long long limit;
    {
      std::lock_guard<std::mutex> g(ui().m);
      limit = ui().settings.body_bytes;
    }
    // A chunked body has no length to check up front: it is held to the limit as it comes.
    // The library answers only once a body is in, so the rest is read and dropped; a
    // sender that goes on far beyond loses its connection without an answer.
    if (r->too_big || static_cast<long long>(r->body.size() + *upload_size) > limit) {
      if (!r->too_big) {
        r->too_big = true;
        r->body.clear();
        r->body.shrink_to_fit();
      }
      r->dropped += *upload_size;
      *upload_size = 0;
      return r->dropped > static_cast<unsigned long long>(limit) + (4u << 20) ? MHD_NO : MHD_YES;
    }
    r->body.append(upload_data, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (r->too_big) {
    r->answered = true;
    return send_status(conn, 413, "request body too large\n", true);
  }
  if (r->suspended) {  // resumed: the handler's answer is in
    std::lock_guard<std::mutex> g(ui().handoff_m);
    r->answered = true;
    if (!r->found) return send_status(conn, 404);
    const char *type = r->kind == 1           ? "application/json"
                       : is_page_url(r->path) ? "text/html; charset=utf-8"
                                              : "text/plain; charset=utf-8";
    return send(conn, Answer{200, std::move(r->answer), type});
  }
  r->answered = true;
  bool get = r->method != "POST";
  uint32_t addr = r->c ? r->c->addr : 0;
  if (r->path == "/" && get) return send(conn, front_page(conn));
  if (r->path == "/login") return send(conn, get ? login_form() : login(conn, addr, r->body));
  if (r->path == "/logout" && !get) return send(conn, logout(conn));
  if (get) {
    size_t q = r->target.find('?');
    r->body = q == std::string::npos ? std::string() : r->target.substr(q + 1);
    r->kind = 0;
  } else {
    if (header(conn, "Content-Type").compare(0, 16, "application/json") != 0)
      return send_status(conn, 415);
    r->kind = 1;
  }
  r->flag = session_of(conn) != 0;
  run->suspended++;
  if (run->closing) {
    run->suspended--;
    return send_status(conn, 503, "shutting down\n", true);
  }
  r->answered = false;
  r->suspended = true;
  MHD_suspend_connection(conn);
  if (!hand_to_worker(r)) {
    r->suspended = false;
    run->suspended--;
    MHD_resume_connection(conn);
    wake_poller(run);
    r->answered = true;
    return send_status(conn, 503, "busy\n", true);
  }
  return MHD_YES;
}

void serve_job(Req *r) {
  std::string answer;
  bool found = ui_serve(r->kind, r->path, r->body, r->flag, answer);
  Running *run;
  MHD_Connection *conn;
  {
    // The library's resume orders this before the polling thread goes on; the lock makes
    // that order one the thread checkers see too.
    std::lock_guard<std::mutex> g(ui().handoff_m);
    r->found = found;
    r->answer = std::move(answer);
    run = r->run;
    conn = r->conn;
  }
  run->suspended--;
  // From here the polling thread owns r again, and may complete it at once.
  MHD_resume_connection(conn);
  wake_poller(run);
}

// ---- starting and stopping ----

int open_listener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

// The library's own polling thread blocks in a second epoll_wait, with its full timeout,
// whenever the first returned a whole batch of events; a resume whose wake-up that batch
// took is then not seen until some other event comes, and with every client waiting for
// its answer none comes. Here the library is only ever run without blocking, and the wait
// is this thread's own: on the library's epoll set and on `wake`, cleared before each run,
// so that a resume posted at any moment leads to one more run.
void poll_loop(Running *r) {
  pthread_setname_np(pthread_self(), "ui-poll");
  for (;;) {
    uint64_t n;
    (void)!read(r->wake, &n, sizeof n);
    if (r->stop_polling.load()) break;
    MHD_run(r->d);
    MHD_UNSIGNED_LONG_LONG left = 0;
    int timeout = -1;
    if (MHD_get_timeout(r->d, &left) == MHD_YES)
      timeout = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(left, 60000));
    epoll_event ev[2];
    epoll_wait(r->ep, ev, 2, timeout);
  }
}

// Stops the run's polling thread, then the library (which ends every connection).
void stop_daemon(Running *r) {
  r->stop_polling.store(true);
  wake_poller(r);
  if (r->poller.joinable()) r->poller.join();
  MHD_stop_daemon(r->d);
  close(r->ep);
  close(r->wake);
}

// The run's epoll set: the library's own set and the wake-up.
bool start_polling(Running *r) {
  const MHD_DaemonInfo *info = MHD_get_daemon_info(r->d, MHD_DAEMON_INFO_EPOLL_FD);
  r->ep = epoll_create1(EPOLL_CLOEXEC);
  r->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!info || r->ep < 0 || r->wake < 0) return false;
  epoll_event e{};
  e.events = EPOLLIN;
  if (epoll_ctl(r->ep, EPOLL_CTL_ADD, info->epoll_fd, &e) != 0) return false;
  if (epoll_ctl(r->ep, EPOLL_CTL_ADD, r->wake, &e) != 0) return false;
  try {
    r->poller = std::thread(poll_loop, r);
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

Running *start_daemon(int fd) {  // under server_m
  auto &s = ui();
  auto *r = new Running;
  {
    std::lock_guard<std::mutex> g(s.m);
    r->connections_limit = s.settings.connections;
    r->head_bytes = s.settings.head_bytes;
    r->head_lines = s.settings.head_lines;
    r->keep_alive_ms = s.settings.keep_alive_ms;
  }
  r->listen_fd = fd;
  r->port = port_of(fd);
  // The head is read into each connection's memory, beside a record per header line and
  // the answer's head: a longer one is refused by the library itself. The library clears
  // this memory between requests, so every idle connection holds all of it.
  size_t pool = static_cast<size_t>(std::max(
      r->head_bytes + r->head_lines * static_cast<long long>(8 * sizeof(void *)) + 4096, 8192LL));
  unsigned timeout_s = static_cast<unsigned>(std::max((r->keep_alive_ms + 999) / 1000, 1LL));
  r->d = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO, 0, nullptr, nullptr, on_request, r,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(r->connections_limit + over_limit), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      pool, MHD_OPTION_CONNECTION_TIMEOUT, timeout_s, MHD_OPTION_NOTIFY_CONNECTION, on_connection,
      r, MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr, MHD_OPTION_URI_LOG_CALLBACK,
      on_request_line, nullptr, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
  if (!r->d) {
    delete r;
    return nullptr;
  }
  if (!start_polling(r)) {
    stop_daemon(r);
    delete r;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(s.m);
  s.running = r;
  return r;
}

// The keeper: heads past their deadline are answered 408 and their connection ended, idle
// sessions purged, retired runs stopped once nothing of theirs is in flight.
void keep_loop() {
  mark_sdk_thread();
  auto &s = ui();
  std::unique_lock<std::mutex> g(s.m);
  while (!s.stopping) {
    long long idle = s.settings.session_idle_ms, head_ms = s.settings.head_ms;
    auto tick = Ms(std::clamp(std::min(idle, head_ms) / 4, 5LL, 250LL));
    s.keeper_cv.wait_for(g, tick);
    if (s.stopping) break;
    auto now = Clock::now();
    std::vector<int> gone;
    for (auto it = s.sessions.begin(); it != s.sessions.end();) {
      if (now - it->second.last >= Ms(s.settings.session_idle_ms)) {
        gone.push_back(it->first);
        it = s.sessions.erase(it);
      } else {
        ++it;
      }
    }
    g.unlock();
    {
      static const char late[] =
          "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      std::lock_guard<std::mutex> cg(s.conns_m);
      for (Conn *c : s.conns) {
        if (c->in_head && now - c->head_at >= Ms(head_ms)) {
          // Nothing else is written on a connection that is reading a head.
          (void)!::send(c->fd, late, sizeof late - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
          ::shutdown(c->fd, SHUT_RDWR);
          c->in_head = false;
        }
      }
    }
    for (int id : gone) ui_report_session(id, QM_UI_SESSION_PURGE);
    {
      std::lock_guard<std::mutex> sg(s.server_m);
      for (auto it = s.retired.begin(); it != s.retired.end();) {
        Running *r = *it;
        bool idle = r->suspended == 0 && r->in_flight == 0;
        if (idle) {
          r->closing = true;
          idle = r->suspended == 0;
          if (!idle) r->closing = false;  // a request came meanwhile: another time
        }
        if (idle) {
          stop_daemon(r);
          if (r->listen_fd >= 0) close(r->listen_fd);
          delete r;
          it = s.retired.erase(it);
        } else {
          ++it;
        }
      }
    }
    g.lock();
  }
}

Running *start_server() {  // under server_m
  auto &s = ui();
  int port;
  {
    std::lock_guard<std::mutex> g(s.m);
    port = s.settings.port;
    s.stopping = false;
  }
  int fd = open_listener(port);
  if (fd < 0) return nullptr;
  Running *r = start_daemon(fd);
  if (!r) {
    close(fd);
    return nullptr;
  }
  if (!s.keeper.joinable()) s.keeper = std::thread(keep_loop);
  return r;
}

// Stops accepting at once and hands back the listening socket (-1 when it is closed).
int quiesce(Running *r, bool keep_socket) {
  int fd = MHD_quiesce_daemon(r->d);
  if (!keep_socket && fd >= 0) close(fd);
  r->listen_fd = -1;
  return fd;
}

}  // namespace

void ui_configure(const UiSettings &c) {
  auto &s = ui();
  std::lock_guard<std::mutex> sg(s.server_m);
  Running *old = nullptr;
  bool moved = false;
  {
    std::lock_guard<std::mutex> g(s.m);
    s.settings = c;
    // A new port takes effect at once: the old run stops accepting, frees its port and
    // finishes what it serves; a new one starts on the new port. Limits the library holds
    // start a new run on the same socket.
    Running *r = s.running;
    if (r) {
      moved = c.port != 0 && c.port != r->port;
      if (moved || c.connections != r->connections_limit || c.head_bytes != r->head_bytes ||
          c.head_lines != r->head_lines || c.keep_alive_ms != r->keep_alive_ms) {
        old = r;
        s.running = nullptr;
      }
    }
  }
  if (!old) return;
  int fd = quiesce(old, !moved);
  {
    std::lock_guard<std::mutex> g(s.m);
    s.retired.push_back(old);
    s.keeper_cv.notify_all();
  }
  if (moved || fd < 0) {
    start_server();
  } else if (!start_daemon(fd)) {
    close(fd);
  }
}

UiSettings ui_settings() {
  auto &s = ui();
  std::lock_guard<std::mutex> g(s.m);
  return s.settings;
}

UiStats ui_stats() {
  auto &s = ui();
  UiStats out;
  {
    std::lock_guard<std::mutex> g(s.m);
    out = s.stats;
  }
  {
    std::lock_guard<std::mutex> g(s.conns_m);
    out.connections = static_cast<int>(s.conns.size());
  }
  std::lock_guard<std::mutex> g(s.workers.m);
  out.threads = static_cast<int>(s.workers.threads.size());
  return out;
}

int ui_port() {
  auto &s = ui();
  std::lock_guard<std::mutex> sg(s.server_m);
  if (!s.running && !start_server()) return -1;
  return s.running->port;
}

bool ui_serve(int kind, const std::string &url, const std::string &text, int flag,
              std::string &answer) {
  auto &s = ui();
  Route r;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.routes[kind].find(url);
    if (it == s.routes[kind].end()) return false;
    r = it->second;
    s.waiting++;
  }
  char *a = r.fn(text.c_str(), flag, r.ctx);
  {
    std::lock_guard<std::mutex> g(s.m);
    s.waiting--;
  }
  s.cv.notify_all();
  if (!a) return false;
  answer = a;
  free(a);
  return true;
}

std::shared_ptr<UiOutcome> ui_request(int kind, std::string url, std::string text, int flag) {
  auto out = std::make_shared<UiOutcome>();
  ui().requests.start([out, url = std::move(url), text = std::move(text), kind, flag] {
    mark_sdk_thread();
    std::string answer;
    bool answered = ui_serve(kind, url, text, flag, answer);
    std::lock_guard<std::mutex> g(out->m);
    out->answered = answered;
    out->answer = std::move(answer);
    out->done = true;
  });
  return out;
}

int ui_waiting() {
  auto &s = ui();
  std::lock_guard<std::mutex> g(s.m);
  return s.waiting;
}

void ui_report_session(int session, int kind) {
  ui().session_cbs.fire([&](auto &e) { e.fn(session, kind); });
}

std::vector<UiSessionInfo> ui_sessions() {
  auto &s = ui();
  auto now = Clock::now();
  std::vector<UiSessionInfo> out;
  std::lock_guard<std::mutex> g(s.m);
  out.reserve(s.sessions.size());
  for (auto &[id, sess] : s.sessions)
    out.push_back({id, sess.user, std::chrono::duration_cast<Ms>(now - sess.last).count()});
  return out;
}

int ui_open_session() {
  auto &s = ui();
  int id, dropped = 0;
  {
    std::lock_guard<std::mutex> g(s.m);
    if (static_cast<long long>(s.sessions.size()) >= s.settings.sessions) {
      auto oldest = std::min_element(s.sessions.begin(), s.sessions.end(), [](auto &a, auto &b) {
        return a.second.last < b.second.last;
      });
      dropped = oldest->first;
      s.sessions.erase(oldest);
    }
    id = s.next_session++;
    s.sessions[id] = Session{new_token(), Clock::now(), s.settings.user};
  }
  if (dropped) ui_report_session(dropped, QM_UI_SESSION_PURGE);
  ui_report_session(id, QM_UI_SESSION_ADD);
  return id;
}

bool ui_close_session(int session) {
  auto &s = ui();
  {
    std::lock_guard<std::mutex> g(s.m);
    if (!s.sessions.erase(session)) return false;
  }
  ui_report_session(session, QM_UI_SESSION_DEL);
  return true;
}

void ui_shutdown() {
  auto &s = ui();
  {
    std::lock_guard<std::mutex> g(s.m);
    s.routes[0].clear();
    s.routes[1].clear();
    s.pages.clear();
  }
  s.session_cbs.remove_if([](const auto &) { return true; });
  {
    std::unique_lock<std::mutex> g(s.m);
    s.cv.wait(g, [&] { return s.waiting == 0; });
    s.sessions.clear();
  }
  std::vector<Running *> all;
  {
    std::lock_guard<std::mutex> sg(s.server_m);
    if (s.running) {
      quiesce(s.running, false);
      all.push_back(s.running);
    }
    s.running = nullptr;
    for (auto *r : s.retired) all.push_back(r);
    s.retired.clear();
  }
  // Answers still on their way go out first: a handler's answer resumes its connection,
  // which then completes. Bounded, as a client that takes nothing ends with its timeout.
  {
    std::unique_lock<std::mutex> g(s.m);
    auto until = Clock::now() + std::chrono::seconds(10);
    for (auto *r : all) {
      while (r->in_flight > 0 && Clock::now() < until) s.cv.wait_for(g, Ms(5));
      r->closing = true;
      while (r->suspended > 0) s.cv.wait_for(g, Ms(5));
    }
    s.stopping = true;
    s.keeper_cv.notify_all();
  }
  for (auto *r : all) {
    stop_daemon(r);
    delete r;
  }
  if (s.keeper.joinable()) s.keeper.join();
  stop_workers();
  // Routes are gone and nobody waits any more: what is left of these ends at once.
  s.requests.join_all();
}

static ResetHook reset_ui([] {
  auto &s = ui();
  std::lock_guard<std::mutex> g(s.m);
  UiSettings kept = s.settings;
  s.defaults();
  // The server keeps serving where clients already look.
  s.settings.port = kept.port;
  s.sessions.clear();
  s.throttles.clear();
  s.stats = UiStats{};
});

}  // namespace sim

using sim::S;

namespace {

// Starts the server with the first registration, as the gateway's UI is up by then.
void ensure_server() { sim::ui_port(); }

int register_url(int kind, const char *url, qm_ui_url_cb cb, void *ctx) {
  if (!url || !*url || !cb) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::ui();
  {
    std::lock_guard<std::mutex> g(s.m);
    if (!s.routes[kind].emplace(url, sim::Route{cb, ctx}).second) return QM_STATUS_RESOURCE_BUSY;
  }
  ensure_server();
  return QM_STATUS_OK;
}

// Removes the route at once; a call that already took it may still be running.
int deregister_url(int kind, const char *url) {
  if (!url) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::ui();
  std::lock_guard<std::mutex> g(s.m);
  return s.routes[kind].erase(url) ? QM_STATUS_OK : QM_STATUS_INVALID_PARAMETER;
}

}  // namespace

extern "C" {

int qm_ui_register_page(const char *title, const char *url) {
  SIM_ENTER(S(title), S(url));
  if (!title || !url) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::ui();
  {
    std::lock_guard<std::mutex> g(s.m);
    for (auto &p : s.pages)
      if (p.first == title) return QM_STATUS_RESOURCE_BUSY;
    s.pages.emplace_back(title, url);
  }
  ensure_server();
  return QM_STATUS_OK;
}

int qm_ui_deregister_page(const char *title) {
  SIM_ENTER(S(title));
  if (!title) return QM_STATUS_INVALID_PARAMETER;
  auto &s = sim::ui();
  std::lock_guard<std::mutex> g(s.m);
  for (auto it = s.pages.begin(); it != s.pages.end(); ++it) {
    if (it->first == title) {
      s.pages.erase(it);
      return QM_STATUS_OK;
    }
  }
  return QM_STATUS_INVALID_PARAMETER;
}

int qm_ui_register_get_callback(const char *url, qm_ui_url_cb callback, void *context) {
  SIM_ENTER(S(url));
  return register_url(0, url, callback, context);
}

int qm_ui_register_json_callback(const char *url, qm_ui_url_cb callback, void *context) {
  SIM_ENTER(S(url));
  return register_url(1, url, callback, context);
}

int qm_ui_deregister_get_callback(const char *url) {
  SIM_ENTER(S(url));
  return deregister_url(0, url);
}

int qm_ui_deregister_json_callback(const char *url) {
  SIM_ENTER(S(url));
  return deregister_url(1, url);
}

int qm_ui_register_session_callback(qm_ui_session_cb callback) {
  SIM_ENTER();
  if (!callback) return QM_STATUS_INVALID_PARAMETER;
  auto &cbs = sim::ui().session_cbs;
  if (!cbs.empty()) return QM_STATUS_RESOURCE_BUSY;
  int rc = cbs.add(callback, nullptr);
  if (rc == QM_STATUS_OK) ensure_server();
  return rc;
}

int qm_ui_deregister_session_callback(void) {
  SIM_ENTER();
  return sim::ui().session_cbs.remove_if([](const auto &) { return true; });
}
}
