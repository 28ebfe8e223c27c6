// Shared machinery of the simulated gateway: the journal and fault injection that every SDK
// call declares with SIM_ENTER, reset hooks for each area's state, and the registry of
// SDK callbacks with the deregistration rules of the real SDK.
// Process-wide objects (the journal, the registries, each area's state, the event thread)
// are made with new and never destroyed: SDK threads may still use them while the process
// exits.
#pragma once

#include "ririv_sim.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>

namespace sim {

inline Value I(int64_t v) {
  Value x;
  x.kind = Value::Int;
  x.i = v;
  return x;
}
inline Value B(bool v) {
  Value x;
  x.kind = Value::Bool;
  x.i = v;
  return x;
}
inline Value S(const char *s) {
  Value x;
  if (s) {
    x.kind = Value::Str;
    x.s = s;
  }
  return x;
}
inline Value S(std::string_view s) {
  Value x;
  x.kind = Value::Str;
  x.s = s;
  return x;
}
// A fixed-width char field: up to the first NUL or its width.
inline Value F(const char *field, size_t width) {
  return S(std::string_view(field, strnlen(field, width)));
}
template <size_t N>
inline Value F(const char (&field)[N]) {
  return F(field, N);
}
inline Value Bytes(const void *p, size_t n) {
  Value x;
  x.kind = Value::Str;
  x.s.assign(static_cast<const char *>(p), n);
  return x;
}
inline Value Secret(Value v) {
  v.secret = true;
  return v;
}

// A record argument: describe(Value&, const R&) adds its fields with field().
inline Value &field(Value &rec, const char *name, Value v) {
  rec.fields.emplace_back(name, std::move(v));
  return rec;
}
template <class R>
Value Rec(const R &r) {
  Value x;
  x.kind = Value::Record;
  describe(x, r);
  return x;
}
inline Value List(std::vector<Value> items) {
  Value x;
  x.kind = Value::List;
  for (auto &v : items) x.fields.emplace_back(std::string(), std::move(v));
  return x;
}

// Records the call; returns the injected status when a fault is armed for it.
std::optional<int> enter(const char *name, std::initializer_list<Value> args);

// Each area registers a hook that puts its state back to the defaults.
struct ResetHook {
  explicit ResetHook(std::function<void()> fn);
};

// The hook of an area whose reset is its state's defaults(), taken under the state's lock.
template <class State>
ResetHook reset_to_defaults(State &(*state)()) {
  return ResetHook([state] {
    auto &s = state();
    std::lock_guard<std::mutex> g(s.m);
    s.defaults();
  });
}

// True on threads that belong to the SDK (event thread, emitters, servers).
bool on_sdk_thread();
void mark_sdk_thread();

// Deregistration mode: true (the default, or RIRIV_SIM_DEREGISTRATION=wait) waits running
// calls out; false (RIRIV_SIM_DEREGISTRATION=nowait or configure{deregistration="nowait"})
// keeps only the documented promise, that no new call starts.
bool deregistration_waits();
void set_deregistration_waits(bool wait);
// Stall: the next n callback calls park after they have started (counted as running) and
// before they reach the binding, until released; for tests of late callbacks.
void stall_callbacks(int n);
int stalled_callbacks();
void release_stalled();
void maybe_stall();
// Every callback call is counted while it runs; qm_deinit waits until none runs (the SDK's
// threads are stopped by then), releasing stalled ones first.
void callback_started();
void callback_ended();
void quiesce();

// Registrations of SDK callbacks. No call starts once remove() has returned; a call already
// running may finish. remove() waits for running calls of that registration to leave, unless
// it is called from inside one of them, the registry was made with wait = false for
// callbacks that may block on their caller (which must then wait them out themselves), or
// the simulator runs in the non-waiting deregistration mode.
template <class Fn>
class Registry {
 public:
  struct Entry {
    Fn fn;
    void *ctx;
    std::string sel;
    bool live = true;
    int running = 0;
  };
  using Ptr = std::shared_ptr<Entry>;

  explicit Registry(bool wait = true) : wait_(wait) {}

  // QM_STATUS_RESOURCE_BUSY when the same (fn, ctx, sel) is registered already.
  int add(Fn fn, void *ctx, std::string sel = {}) {
    std::lock_guard<std::mutex> g(m_);
    for (auto &e : entries_)
      if (e->fn == fn && e->ctx == ctx && e->sel == sel) return QM_STATUS_RESOURCE_BUSY;
    entries_.push_back(std::make_shared<Entry>(Entry{fn, ctx, std::move(sel)}));
    return QM_STATUS_OK;
  }

  // Removes every entry that pred accepts; QM_STATUS_INVALID_PARAMETER when none did.
  template <class Pred>
  int remove_if(Pred pred) {
    std::unique_lock<std::mutex> g(m_);
    std::vector<Ptr> gone;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(**it)) {
        (*it)->live = false;
        gone.push_back(*it);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (gone.empty()) return QM_STATUS_INVALID_PARAMETER;
    if (wait_ && deregistration_waits()) {
      for (auto &e : gone) cv_.wait(g, [&] { return e->running == 0 || inside(e.get()); });
    }
    return QM_STATUS_OK;
  }
  int remove(Fn fn, void *ctx, const std::string &sel = {}) {
    return remove_if([&](const Entry &e) { return e.fn == fn && e.ctx == ctx && e.sel == sel; });
  }

  // Calls every live entry that pred accepts, in registration order, with call(entry).
  template <class Pred, class Call>
  void fire_if(Pred pred, Call call) {
    std::vector<Ptr> snap;
    {
      std::lock_guard<std::mutex> g(m_);
      for (auto &e : entries_)
        if (pred(*e)) snap.push_back(e);
    }
    for (auto &e : snap) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (!e->live) continue;
        e->running++;
      }
      current().push_back(e.get());
      callback_started();
      maybe_stall();
      call(*e);
      callback_ended();
      current().pop_back();
      {
        std::lock_guard<std::mutex> g(m_);
        e->running--;
      }
      cv_.notify_all();
    }
  }
  template <class Call>
  void fire(Call call) {
    fire_if([](const Entry &) { return true; }, call);
  }

  size_t size() {
    std::lock_guard<std::mutex> g(m_);
    return entries_.size();
  }
  bool empty() { return size() == 0; }

 private:
  static std::vector<const void *> &current() {
    thread_local std::vector<const void *> stack;
    return stack;
  }
  static bool inside(const void *e) {
    auto &s = current();
    return std::find(s.begin(), s.end(), e) != s.end();
  }

  bool wait_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Ptr> entries_;
};

// A heap copy of a string for an SDK result that the caller frees.
inline char *dup(std::string_view s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (p) {
    memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
  }
  return p;
}

// Bounded copy into a fixed-width field, NUL-padded.
template <size_t N>
inline void put(char (&field)[N], std::string_view s) {
  memset(field, 0, N);
  memcpy(field, s.data(), std::min(N, s.size()));
}

}  // namespace sim

// Every SDK call starts with this: journal, then an armed fault returns early.
#define SIM_ENTER(...)                                                               \
  do {                                                                               \
    if (auto sim_fault_ = ::sim::enter(__func__, {__VA_ARGS__})) return *sim_fault_; \
  } while (0)
