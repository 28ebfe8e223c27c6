// Journal, faults, reset hooks and the SDK's own threads.
#include "sim_core.hpp"
#include "store.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <map>
#include <thread>
#include <unistd.h>

namespace sim {
namespace {

// The status that a call of a given name returns in place of doing its work, and how many more
// calls it applies to.
struct Fault {
  int status;
  int left;  // < 0: until cleared
};

struct Journal {
  std::mutex m;
  std::vector<Call> calls;
  std::map<std::string, Fault, std::less<>> faults;
  int fd = -2;  // -2: not opened yet; -1: no file
  // Sequence numbers count every call of the process; calls[0] has number base.
  uint64_t base = 0;
  std::condition_variable grown;
};

Journal &journal() {
  static Journal &j = *new Journal;
  return j;
}

// Bytes outside printable ASCII become \x and two hex digits, so a newline turns into \x0a and a
// journal entry stays on one line. The loop variable is unsigned so that bytes from 0x80 up
// compare and print correctly.
void quote(std::string &out, const std::string &s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[5];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void format(std::string &out, const Value &v) {
  // Tested before the kind, so a secret record is masked as a whole, without even its field names.
  if (v.secret) {
    out += "\"***\"";
    return;
  }
  switch (v.kind) {
    case Value::Nil: out += "nil"; break;
    case Value::Int: out += std::to_string(v.i); break;
    case Value::Bool: out += v.i ? "true" : "false"; break;
    case Value::Str: quote(out, v.s); break;
    case Value::Record:
    case Value::List: {
      out += '{';
      bool first = true;
      for (auto &[k, f] : v.fields) {
        if (!first) out += ',';
        first = false;
        // List elements have no name and are written bare: a record gives {a=1,b=2}, a list {1,2}.
        if (!k.empty()) out += k + "=";
        format(out, f);
      }
      out += '}';
      break;
    }
  }
}

void write_line(Journal &j, const Call &c) {
  // The environment is read at the first call only. An unset or empty path, or a failed open,
  // leaves -1, and no later call tries again. The caller holds j.m, which guards fd.
  if (j.fd == -2) {
    const char *path = getenv("RIRIV_SIM_JOURNAL");
    j.fd = path && *path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }
  if (j.fd < 0) return;
  std::string line = c.name;
  for (auto &a : c.args) {
    line += ' ';
    format(line, a);
  }
  line += '\n';
  // One write per line, so that lines of concurrent calls never interleave.
  ssize_t n = ::write(j.fd, line.data(), line.size());
  (void)n;
}

std::vector<std::function<void()>> &reset_hooks() {
  static std::vector<std::function<void()>> &hooks = *new std::vector<std::function<void()>>;
  return hooks;
}

thread_local bool sdk_thread = false;

// The SDK's event thread: posted work runs here in order.
class EventThread {
 public:
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { run(); });
      }
      queue_.push_back(std::move(fn));
      posted_++;
    }
    cv_.notify_all();
  }
  void drain() {
    if (sdk_thread) return;
    std::unique_lock<std::mutex> g(m_);
    uint64_t target = posted_;
    cv_.wait(g, [&] { return done_ >= target; });
  }

 private:
  void run() {
    mark_sdk_thread();
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      cv_.wait(g, [&] { return !queue_.empty(); });
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      fn();
      g.lock();
      done_++;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
  bool started_ = false;
  uint64_t posted_ = 0, done_ = 0;
};

EventThread &event_thread() {
  static EventThread &t = *new EventThread;
  return t;
}

bool env_waits() {
  const char *v = getenv("RIRIV_SIM_DEREGISTRATION");
  return !(v && strcmp(v, "nowait") == 0);
}

struct Mode {
  std::mutex m;
  std::condition_variable cv;
  bool waits = env_waits();
  int stall_left = 0, stalled = 0;
  int running = 0;
  uint64_t release_gen = 0;
};

Mode &mode() {
  static Mode &m = *new Mode;
  return m;
}

}  // namespace

bool deregistration_waits() {
  auto &m = mode();
  std::lock_guard<std::mutex> g(m.m);
  return m.waits;
}

void set_deregistration_waits(bool wait) {
  auto &m = mode();
  std::lock_guard<std::mutex> g(m.m);
  m.waits = wait;
}

void stall_callbacks(int n) {
  auto &m = mode();
  std::lock_guard<std::mutex> g(m.m);
  m.stall_left = n;
}

int stalled_callbacks() {
  auto &m = mode();
  std::lock_guard<std::mutex> g(m.m);
  return m.stalled;
}

void release_stalled() {
  auto &m = mode();
  {
    std::lock_guard<std::mutex> g(m.m);
    m.stall_left = 0;
    m.release_gen++;
  }
  m.cv.notify_all();
}

void maybe_stall() {
  auto &m = mode();
  std::unique_lock<std::mutex> g(m.m);
  if (m.stall_left <= 0) return;
  m.stall_left--;
  m.stalled++;
  uint64_t gen = m.release_gen;
  m.cv.wait(g, [&] { return m.release_gen != gen; });
  m.stalled--;
}

void callback_started() {
  auto &m = mode();
  std::lock_guard<std::mutex> g(m.m);
  m.running++;
}

void callback_ended() {
  auto &m = mode();
  {
    std::lock_guard<std::mutex> g(m.m);
    m.running--;
    m.cv.notify_all();
  }
}

void quiesce() {
  release_stalled();
  if (sdk_thread) return;
  auto &m = mode();
  std::unique_lock<std::mutex> g(m.m);
  m.cv.wait(g, [&] { return m.running == 0; });
}

std::optional<int> enter(const char *name, std::initializer_list<Value> args) {
  Journal &j = journal();
  Call c{name, std::vector<Value>(args), name};
  std::lock_guard<std::mutex> g(j.m);
  write_line(j, c);
  j.calls.push_back(std::move(c));
  j.grown.notify_all();
  auto f = j.faults.find(std::string_view(name));
  if (f == j.faults.end()) return std::nullopt;
  int status = f->second.status;
  if (f->second.left > 0 && --f->second.left == 0) j.faults.erase(f);
  return status;
}

std::vector<Call> calls() {
  Journal &j = journal();
  std::lock_guard<std::mutex> g(j.m);
  return j.calls;
}

JournalPage calls_since(uint64_t from, int wait_ms, const std::atomic<bool> *cancel) {
  Journal &j = journal();
  std::unique_lock<std::mutex> g(j.m);
  auto end = [&] { return j.base + j.calls.size(); };
  if (wait_ms > 0)
    j.grown.wait_for(g, std::chrono::milliseconds(wait_ms),
                     [&] { return end() > from || (cancel && cancel->load()); });
  JournalPage page;
  page.first = std::max(from, j.base);
  if (page.first < end())
    page.calls.assign(j.calls.begin() + static_cast<ptrdiff_t>(page.first - j.base), j.calls.end());
  return page;
}

void wake_journal_readers() {
  Journal &j = journal();
  std::lock_guard<std::mutex> g(j.m);
  j.grown.notify_all();
}

ResetHook::ResetHook(std::function<void()> fn) { reset_hooks().push_back(std::move(fn)); }

bool on_sdk_thread() { return sdk_thread; }
void mark_sdk_thread() { sdk_thread = true; }

void post(std::function<void()> fn) { event_thread().post(std::move(fn)); }
void drain() { event_thread().drain(); }

// Joins the thread before returning, so fn may safely refer to the caller's locals. On an SDK
// thread it simply runs in place.
void run_on_sdk_thread(const std::function<void()> &fn) {
  if (sdk_thread) {
    fn();
    return;
  }
  std::thread t([&] {
    mark_sdk_thread();
    fn();
  });
  t.join();
}

}  // namespace sim

extern "C" {

void ririv_sim_reset(void) {
  sim::release_stalled();
  sim::drain();
  sim::set_deregistration_waits(sim::env_waits());
  for (auto &hook : sim::reset_hooks()) hook();
  sim::persist_all();
  auto &j = sim::journal();
  std::lock_guard<std::mutex> g(j.m);
  j.base += j.calls.size();
  j.calls.clear();
  j.faults.clear();
}

void ririv_sim_fail(const char *name, int status, int count) {
  if (!name) return;
  auto &j = sim::journal();
  std::lock_guard<std::mutex> g(j.m);
  if (count == 0) {
    j.faults.erase(std::string(name));
    return;
  }
  // Replaces an earlier fault of that name, and stores any negative count as -1, which lasts until
  // cleared.
  j.faults[name] = sim::Fault{status, count < 0 ? -1 : count};
}

void ririv_sim_fail_clear(const char *name) { ririv_sim_fail(name, 0, 0); }

void ririv_sim_clear_calls(void) {
  auto &j = sim::journal();
  std::lock_guard<std::mutex> g(j.m);
  j.base += j.calls.size();
  j.calls.clear();
}

size_t ririv_sim_call_count(void) {
  auto &j = sim::journal();
  std::lock_guard<std::mutex> g(j.m);
  return j.calls.size();
}

const char *ririv_sim_call_name(size_t i) {
  auto &j = sim::journal();
  std::lock_guard<std::mutex> g(j.m);
  // The literal, not the entry's string: a later call may move the journal's storage.
  return i < j.calls.size() ? j.calls[i].literal : nullptr;
}
}
