/* Control interface of the simulated gateway behind the ririv API: for tests and demos.
 *
 * Journal: every SDK call is recorded, in order, with its data arguments (out-parameters,
 * callbacks and context pointers left out). With RIRIV_SIM_JOURNAL=path set in the
 * environment, each call is also appended to that file as one line, "name arg1 arg2 ...",
 * as it happens (strings quoted, records as {field=value,...}, secrets as "***").
 *
 * Faults: ririv_sim_fail makes the next `count` calls of one SDK function (count < 0: every
 * call until cleared) return `status` without doing their work.
 */
#ifndef RIRIV_SIM_H
#define RIRIV_SIM_H

#include "ririv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* State back to the defaults, journal and faults cleared; registrations stay. */
QM_API void ririv_sim_reset(void);
QM_API void ririv_sim_fail(const char *name, int status, int count);
QM_API void ririv_sim_fail_clear(const char *name);
QM_API void ririv_sim_clear_calls(void);
/* Number of journal entries, and the name of entry i (0-based; NULL past the end). */
QM_API size_t ririv_sim_call_count(void);
QM_API const char *ririv_sim_call_name(size_t i);

/* For the control module (ririv_sim.so) only: the table through which it reaches the
 * simulator's state, of this build's own layout, or NULL when version is not this build's. */
QM_API const void *ririv_sim_control(unsigned version);

#ifdef __cplusplus
}

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/* The simulator's C++ side, for code in the same image only: libririv.so exports none of
 * it (the control module reaches it through ririv_sim_control, the unit tests link the
 * simulator's objects). */
namespace sim {

/* One data argument of a journalled call. */
struct Value {
  enum Kind { Nil, Int, Str, Bool, Record, List } kind = Nil;
  int64_t i = 0;
  std::string s;
  bool secret = false; /* a password: shown to tests in-process, never written to the file */
  std::vector<std::pair<std::string, Value>> fields; /* Record: named; List: names empty */
};

struct Call {
  std::string name;
  std::vector<Value> args;
  const char *literal = nullptr; /* the function's own name, valid for the process */
};

/* A copy of the journal, oldest first. */
std::vector<Call> calls();

/* Entries by sequence number: every call of the process has one, counted from 0, and keeps
 * it when older entries are cleared. */
struct JournalPage {
  uint64_t first = 0; /* the number of calls[0]; the next page starts at first + calls.size() */
  std::vector<Call> calls;
};
/* The entries numbered from on that are still kept. With wait_ms > 0 and none there yet,
 * waits up to that long for one, or until *cancel is true (set it, then call
 * wake_journal_readers). */
JournalPage calls_since(uint64_t from, int wait_ms, const std::atomic<bool> *cancel = nullptr);
void wake_journal_readers();

/* Runs fn on an SDK thread and returns when it has returned (inline when already on one). */
void run_on_sdk_thread(const std::function<void()> &fn);
/* Runs fn on the SDK's event thread later, in order with other posted work. */
void post(std::function<void()> fn);
/* Waits until the event thread has run everything posted so far. */
void drain();

}  // namespace sim
#endif

#endif
