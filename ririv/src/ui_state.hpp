// The simulated gateway's web UI, shared with the control interface.
#pragma once

#include "sim_core.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// Settings of the web UI; the control interface changes them under ui_lock().
struct UiSettings {
  int port = 0;                // 0: any free port, chosen when the server starts
  std::string user, password;  // empty: nobody can log in
  long long session_idle_ms = 300000;
  // Limits, each with its answer: past connections a request gets 503 and its connection
  // ends; a head beyond head_bytes or head_lines 431, one not complete within head_ms of its
  // request line 408; a body beyond body_bytes 413; past waiting requests handed to URL
  // handlers at once 503. Idle kept-alive connections end after keep_alive_ms.
  long long connections = 1024, head_bytes = 8192, head_lines = 100, head_ms = 10000,
            body_bytes = 64 * 1024, waiting = 256, keep_alive_ms = 30000;
  long long stack_kb = 256;                     // of each thread that calls URL handlers
  std::vector<std::string> hosts{"localhost"};  // names served besides 127.0.0.1
  long long sessions = 64;  // at most, the longest idle one dropped for a new one
  // Failed log-ins from one address: after login_tries of them, each further try within a
  // wait (login_delay_ms, doubled with every failure, at most 5 minutes) gets 429.
  long long login_tries = 5, login_delay_ms = 1000;
};

// Counters of the web UI since the last reset.
struct UiStats {
  long long login_failed = 0, login_throttled = 0, busy = 0, thread_failures = 0;
  int connections = 0, threads = 0;
};
UiStats ui_stats();

void ui_configure(const UiSettings &s);
UiSettings ui_settings();
// The port the server listens on, starting it when it does not run yet; -1 when it cannot.
int ui_port();
// Serves one request as a server thread does, on the calling thread (an SDK thread); kind
// 0 get, 1 JSON. false when no handler answered (no route, or no answer).
bool ui_serve(int kind, const std::string &url, const std::string &text, int flag,
              std::string &answer);
// What a request served on a thread of the SDK's own reports. Made, filled and freed by
// code of this library only, so that the serving thread never runs code of the control
// module, which may be unloaded while a request still waits.
struct UiOutcome {
  std::mutex m;
  bool done = false, answered = false;
  std::string answer;
};
// Serves one request as a server thread does, on a new SDK thread; returns at once. The
// thread is joined at qm_deinit at the latest.
std::shared_ptr<UiOutcome> ui_request(int kind, std::string url, std::string text, int flag);
// URL handler calls in progress: SDK threads waiting for their answer.
int ui_waiting();
// Runs the session callbacks with (session, kind); call on an SDK thread.
void ui_report_session(int session, int kind);

// A log-in session as the console shows it: never its cookie.
struct UiSessionInfo {
  int session;
  std::string user;
  long long idle_ms;
};
std::vector<UiSessionInfo> ui_sessions();
// Opens a session as a log-in by the configured user does (the longest idle one dropped
// past the limit) and reports it; its cookie stays inside. Call on an SDK thread.
int ui_open_session();
// Ends a session as a log-out does and reports it; false when there is no such session.
// Call on an SDK thread.
bool ui_close_session(int session);
// Called by qm_deinit: withdraws the client's registrations, waits for URL handler calls
// still in progress and stops the server.
void ui_shutdown();

}  // namespace sim
