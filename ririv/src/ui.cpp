// The simulated gateway's web UI: a real HTTP/1.1 server on 127.0.0.1 (cpp-httplib), one
// thread per connection, pages listed at "/", URL handlers that the serving thread waits
// on, and log-in sessions with their events.
#include "ui_state.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *cookie_name = "gwsession";
constexpr size_t max_body = 64 * 1024;
constexpr size_t max_connections = 256;

struct Route {
  qm_ui_url_cb fn;
  void *ctx;
};

struct Session {
  std::string token;
  Clock::time_point last;
};

// The library listens with a backlog of 5, which makes a burst of clients wait for SYN
// retries; Linux takes a second listen() on the bound socket as a new backlog.
class UiServer : public httplib::Server {
 public:
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  // Requests read and not yet answered on the wire: counted from routing to the log entry,
  // which the library writes once the answer has gone out.
  std::mutex flight_m;
  std::condition_variable flight_cv;
  int in_flight = 0;
};

thread_local bool counted = false;  // this connection thread's request is in in_flight

// One run of the server: the library's object, its accepting thread, the idle purge.
struct Running {
  UiServer *svr = nullptr;
  std::thread listener, purger;
  int port = 0;
};

// Threads that serve one request each; joined, a finished one at the next start and the
// rest at shutdown.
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
  std::condition_variable cv;  // waiting went down; the purger's stop
  UiSettings settings;
  std::vector<std::pair<std::string, std::string>> pages;  // title, url
  std::map<std::string, Route, std::less<>> routes[2];     // get, JSON
  std::map<int, Session> sessions;
  int next_session = 1;
  int waiting = 0;
  bool stopping = false;

  std::mutex server_m;  // start and stop; never held while a request is served
  Running *running = nullptr;
  std::vector<Running *> retired;  // moved to another port; joined at shutdown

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

// Ends the reading side of every connection this process accepted on the port: a thread
// waiting for a (next) request sees the end at once, while an answer being written still
// goes out whole. The library keeps its connections' sockets to itself, so they are found
// among the process's descriptors: connected, not listening, local end 127.0.0.1:port.
void end_reading(int port) {
  DIR *d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent *e = readdir(d)) {
    char *end;
    long fd = strtol(e->d_name, &end, 10);
    if (*end || end == e->d_name || fd == dirfd(d)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
        listening)
      continue;
    sockaddr_in a{};
    len = sizeof a;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        a.sin_family != AF_INET || ntohs(a.sin_port) != port ||
        a.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
      continue;
    ::shutdown(static_cast<int>(fd), SHUT_RD);
  }
  closedir(d);
}

// A thread for each connection, so that a request waiting for its handler, or a slow
// client, holds up nobody else. Past max_connections, connections wait for a thread.
// Threads are joined, not detached: a finished one is reaped at the next connection and the
// rest at shutdown, so their end (and the release of their thread storage) is ordered before
// whatever comes after, and a long-running UI keeps at most a few finished threads around.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> g(m_);
      finished.swap(finished_);
      if (active_ >= max_connections)
        pending_.push_back(std::move(fn));
      else
        start(std::move(fn));
    }
    for (auto &t : finished) t.join();
  }
  ConnectionThreads(int port, UiServer *svr) : port_(port), svr_(svr) {}

  // Every connection thread has ended and is joined. When the UI goes for good, idle
  // connections are told so rather than waited out (keep-alive and read timeouts).
  void shutdown() override {
    bool final;
    {
      auto &s = ui();
      std::lock_guard<std::mutex> g(s.m);
      final = s.stopping;
    }
    if (final) {
      // Answers still on their way go out first; bounded, as a write the client never
      // takes ends with the write timeout.
      std::unique_lock<std::mutex> g(svr_->flight_m);
      svr_->flight_cv.wait_for(g, std::chrono::seconds(10), [&] { return svr_->in_flight == 0; });
      g.unlock();
      end_reading(port_);
    }
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return active_ == 0 && pending_.empty(); });
    std::vector<std::thread> finished;
    finished.swap(finished_);
    for (auto &[id, t] : threads_) finished.push_back(std::move(t));
    threads_.clear();
    g.unlock();
    for (auto &t : finished) t.join();
  }

 private:
  void start(std::function<void()> fn) {  // under m_
    active_++;
    int id = next_id_++;
    // The thread waits for m_ before it looks itself up, so it is always found.
    threads_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                       mark_sdk_thread();
                       for (;;) {
                         fn();
                         fn = nullptr;
                         std::lock_guard<std::mutex> g(m_);
                         if (pending_.empty()) {
                           // Its last step is to let go of m_; whoever joins it waits for no more than that.
                           auto it = threads_.find(id);
                           finished_.push_back(std::move(it->second));
                           threads_.erase(it);
                           active_--;
                           cv_.notify_all();
                           return;
                         }
                         fn = std::move(pending_.front());
                         pending_.pop_front();
                       }
                     }));
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> pending_;
  std::map<int, std::thread> threads_;  // running
  std::vector<std::thread> finished_;   // ended, to be joined
  size_t active_ = 0;
  int next_id_ = 0;
  int port_;
  UiServer *svr_;
};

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

std::string cookie_of(const httplib::Request &req) {
  std::string all = req.get_header_value("Cookie");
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
int session_of(const httplib::Request &req) {
  std::string token = cookie_of(req);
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

void no_store(httplib::Response &res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
}

void front_page(const httplib::Request &req, httplib::Response &res) {
  std::vector<std::pair<std::string, std::string>> pages;
  {
    auto &s = ui();
    std::lock_guard<std::mutex> g(s.m);
    pages = s.pages;
  }
  bool in = session_of(req) != 0;
  std::string body =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Gateway</title></head>"
      "<body><h1>Gateway</h1>\n<ul id=\"pages\">\n";
  for (auto &[title, url] : pages) {
    // Only paths of this UI become links: a page URL can never run script.
    if (!url.empty() && url[0] == '/')
      body += "<li><a href=\"" + html_escape(url) + "\">" + html_escape(title) + "</a></li>\n";
    else
      body += "<li>" + html_escape(title) + "</li>\n";
  }
  body += "</ul>\n";
  body += in ? "<form method=\"post\" action=\"/logout\"><button>Log out</button></form>\n"
             : "<p><a href=\"/login\">Log in</a></p>\n";
  body += "</body></html>\n";
  no_store(res);
  res.set_content(body, "text/html; charset=utf-8");
}

void login_form(const httplib::Request &, httplib::Response &res) {
  no_store(res);
  res.set_content(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Log in</title></head><body>"
      "<form method=\"post\" action=\"/login\"><input name=\"user\" autocomplete=\"username\">"
      "<input name=\"password\" type=\"password\" autocomplete=\"current-password\">"
      "<button>Log in</button></form></body></html>\n",
      "text/html; charset=utf-8");
}

void login(const httplib::Request &req, httplib::Response &res) {
  no_store(res);
  std::string user = req.get_param_value("user"), password = req.get_param_value("password");
  auto &s = ui();
  int id = 0;
  std::string token;
  {
    std::lock_guard<std::mutex> g(s.m);
    const UiSettings &c = s.settings;
    // Both compared whatever the first gave; no credentials set means no log-in at all.
    bool ok = same_secret(user, c.user) & same_secret(password, c.password);
    if (ok && !c.user.empty() && !c.password.empty()) {
      id = s.next_session++;
      token = new_token();
      s.sessions[id] = Session{token, Clock::now()};
    }
  }
  if (!id) {
    res.status = 403;
    res.set_content("log-in refused\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Set-Cookie",
                 std::string(cookie_name) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  res.set_content("{\"session\":" + std::to_string(id) + "}", "application/json");
  ui_report_session(id, QM_UI_SESSION_ADD);
}

void logout(const httplib::Request &req, httplib::Response &res) {
  no_store(res);
  int id = session_of(req);
  if (id) {
    auto &s = ui();
    std::lock_guard<std::mutex> g(s.m);
    s.sessions.erase(id);
  }
  res.set_header("Set-Cookie",
                 std::string(cookie_name) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  if (!id) {
    res.status = 401;
    return;
  }
  res.status = 204;
  ui_report_session(id, QM_UI_SESSION_DEL);
}

bool is_page_url(const std::string &url) {
  auto &s = ui();
  std::lock_guard<std::mutex> g(s.m);
  for (auto &p : s.pages)
    if (p.second == url) return true;
  return false;
}

void get_url(const httplib::Request &req, httplib::Response &res) {
  no_store(res);
  size_t q = req.target.find('?');
  std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  std::string answer;
  if (!ui_serve(0, req.path, query, session_of(req) != 0, answer)) {
    res.status = 404;
    return;
  }
  res.set_content(answer,
                  is_page_url(req.path) ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
}

void post_url(const httplib::Request &req, httplib::Response &res) {
  no_store(res);
  std::string type = req.get_header_value("Content-Type");
  if (type.compare(0, 16, "application/json") != 0) {
    res.status = 415;
    return;
  }
  std::string answer;
  if (!ui_serve(1, req.path, req.body, session_of(req) != 0, answer)) {
    res.status = 404;
    return;
  }
  res.set_content(answer, "application/json");
}

// Idle sessions go after the configured time; checked a few times within it.
void purge_loop(Running *r) {
  mark_sdk_thread();
  auto &s = ui();
  std::unique_lock<std::mutex> g(s.m);
  while (!s.stopping && r == s.running) {
    long long idle = s.settings.session_idle_ms;
    auto tick = std::chrono::milliseconds(std::clamp(idle / 4, 5LL, 1000LL));
    s.cv.wait_for(g, tick);
    std::vector<int> gone;
    auto now = Clock::now();
    for (auto it = s.sessions.begin(); it != s.sessions.end();) {
      if (now - it->second.last >= std::chrono::milliseconds(s.settings.session_idle_ms)) {
        gone.push_back(it->first);
        it = s.sessions.erase(it);
      } else {
        ++it;
      }
    }
    if (gone.empty()) continue;
    g.unlock();
    for (int id : gone) ui_report_session(id, QM_UI_SESSION_PURGE);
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
  auto *svr = new UiServer;
  svr->set_payload_max_length(max_body);
  svr->set_read_timeout(5, 0);
  svr->set_write_timeout(5, 0);
  long keep_alive = 2;
  if (const char *k = getenv("RIRIV_UI_KEEP_ALIVE_S")) keep_alive = std::max(atol(k), 1L);
  svr->set_keep_alive_timeout(keep_alive);
  svr->set_keep_alive_max_count(100);
  // Headers and body go out in separate writes; with Nagle each answer would wait for the
  // client's delayed acknowledgement.
  svr->set_tcp_nodelay(true);
  svr->set_pre_routing_handler([svr](const httplib::Request &, httplib::Response &) {
    std::lock_guard<std::mutex> g(svr->flight_m);
    svr->in_flight++;
    counted = true;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr->set_logger([svr](const httplib::Request &, const httplib::Response &) {
    if (!counted) return;
    counted = false;
    std::lock_guard<std::mutex> g(svr->flight_m);
    svr->in_flight--;
    svr->flight_cv.notify_all();
  });
  svr->Get("/", front_page);
  svr->Get("/login", login_form);
  svr->Post("/login", login);
  svr->Post("/logout", logout);
  svr->Get(".*", get_url);
  svr->Post(".*", post_url);
  bool bound = port > 0 ? svr->bind_to_port("127.0.0.1", port)
                        : (port = svr->bind_to_any_port("127.0.0.1")) > 0;
  if (!bound) {
    delete svr;
    return nullptr;
  }
  svr->widen_backlog();
  svr->new_task_queue = [port, svr] { return new ConnectionThreads(port, svr); };
  auto *r = new Running;
  r->svr = svr;
  r->port = port;
  {
    std::lock_guard<std::mutex> g(s.m);
    s.running = r;
  }
  r->listener = std::thread([svr] {
    mark_sdk_thread();
    svr->listen_after_bind();
  });
  // stop() only reaches a server that has started accepting: before that it would be lost
  // and the accepting thread would never end.
  while (!svr->is_running()) std::this_thread::yield();
  r->purger = std::thread(purge_loop, r);
  return r;
}

// Stops accepting; joins once every connection has ended (a request still waiting for its
// handler holds its connection until it is answered).
void stop_server(Running *r) {
  r->svr->stop();
  ui().cv.notify_all();
  r->listener.join();
  r->purger.join();
  delete r->svr;
  delete r;
}

}  // namespace

void ui_configure(const UiSettings &c) {
  auto &s = ui();
  std::lock_guard<std::mutex> sg(s.server_m);
  bool moved = false;
  {
    std::lock_guard<std::mutex> g(s.m);
    s.settings = c;
    // A new port takes effect at once: the old server stops accepting and finishes what it
    // serves, and a new one starts on the new port.
    if (s.running && c.port != 0 && c.port != s.running->port) {
      s.running->svr->stop();
      s.retired.push_back(s.running);
      s.running = nullptr;
      s.cv.notify_all();
      moved = true;
    }
  }
  if (moved) start_server();
}

UiSettings ui_settings() {
  auto &s = ui();
  std::lock_guard<std::mutex> g(s.m);
  return s.settings;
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

void ui_shutdown() {
  auto &s = ui();
  {
    std::lock_guard<std::mutex> g(s.m);
    s.routes[0].clear();
    s.routes[1].clear();
    s.pages.clear();
  }
  s.session_cbs.remove_if([](const auto &) { return true; });
  std::vector<Running *> all;
  {
    std::unique_lock<std::mutex> g(s.m);
    s.cv.wait(g, [&] { return s.waiting == 0; });
    s.sessions.clear();
  }
  {
    std::lock_guard<std::mutex> sg(s.server_m);
    {
      std::lock_guard<std::mutex> g(s.m);
      s.stopping = true;
      if (s.running) all.push_back(s.running);
      s.running = nullptr;
    }
    for (auto *r : s.retired) all.push_back(r);
    s.retired.clear();
  }
  for (auto *r : all) stop_server(r);
  // Routes are gone and nobody waits any more: what is left of these ends at once.
  s.requests.join_all();
}

static ResetHook reset_ui([] {
  auto &s = ui();
  std::lock_guard<std::mutex> g(s.m);
  int port = s.settings.port;
  s.defaults();
  s.settings.port = port;  // the server keeps serving where clients already look
  s.sessions.clear();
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
