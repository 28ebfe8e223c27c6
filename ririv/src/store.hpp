// The simulated gateway's state store: what a gateway keeps across restarts, crashes and
// reboots (key-value pairs, settings, firmware slots), in an SQLite file named by
// RIRIV_SIM_STATE or configure{ state = path }. Without a path everything stays in memory.
//
// The in-memory states of the areas stay what the SDK reads; the store is written through
// before a setter returns. Lock order: the store's lock, then an area's.
#pragma once

#include "sim_core.hpp"

#include <string>
#include <vector>

namespace sim {

// The exit code of a process that resetSystem ended with configure{ reset = "exit" }.
inline constexpr int reset_exit_code = 75;
// The store's format version; older stores are migrated forward on open.
inline constexpr int store_format = 1;

// One stored setting of an area: an integer, a text or the bytes of an SDK record.
struct Stored {
  enum Kind { Int, Text, Blob } kind = Int;
  int64_t i = 0;
  std::string s;
};
inline Stored stored_int(int64_t v) {
  Stored x;
  x.i = v;
  return x;
}
inline Stored stored_text(std::string_view v) {
  Stored x;
  x.kind = Stored::Text;
  x.s = v;
  return x;
}
template <class R>
Stored stored_record(const R &r) {
  Stored x;
  x.kind = Stored::Blob;
  x.s.assign(reinterpret_cast<const char *>(&r), sizeof r);
  return x;
}
// Copies a stored record back; false when the bytes are not of R's size.
template <class R>
bool stored_record(const Stored &v, R &r) {
  if (v.kind != Stored::Blob || v.s.size() != sizeof r) return false;
  memcpy(&r, v.s.data(), sizeof r);
  return true;
}

using StoredRows = std::vector<std::pair<std::string, Stored>>;

// An area that keeps settings: save() lists them (taking the area's lock), load() applies
// what a store holds over the defaults (names it does not know are left alone).
struct StoredArea {
  StoredArea(const char *name, void (*save)(StoredRows &), void (*load)(const StoredRows &));
};

// QM_STATUS_OK when the state is in memory or its store is open (opening it on first
// need, and loading it); otherwise the failure's status, its reason on stderr.
int store_need();
// Writes an area's settings as they are now; QM_STATUS_OK in memory.
int persist(const char *area);
// Stores (value) or deletes (null) a pair, then runs apply (the memory change) while the
// store's lock is still held, so that concurrent changes land in the same order in both.
int kv_write(std::string_view ns, std::string_view key, const std::string *value,
             const std::function<void()> &apply);
// Writes everything after a reset or a configure, when the store is open.
void persist_all();
// Closes the store (qm_deinit); the next need opens it again.
void store_close();
// Names the store before it opens; false with a reason when another one is open already.
// An empty path closes the store: the state stays in memory from then on.
bool store_set_path(const std::string &path, std::string &why);
std::string store_path();

// resetSystem in the "exit" mode: action() runs once the reset was stored, on the caller's
// thread; the control module arranges for the process to end once the call has answered.
void set_reset_action(std::function<void()> action);
void after_reset();

}  // namespace sim

// Every SDK call that reads or writes stored state starts with this, after SIM_ENTER.
#define SIM_STORED()                                             \
  do {                                                           \
    if (int sim_store_ = ::sim::store_need()) return sim_store_; \
  } while (0)
