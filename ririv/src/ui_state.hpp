// The simulated gateway's web UI, shared with the control interface.
#pragma once

#include "sim_core.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace sim {

// Settings of the web UI; the control interface changes them under ui_lock().
struct UiSettings {
  int port = 0;                // 0: any free port, chosen when the server starts
  std::string user, password;  // empty: nobody can log in
  long long session_idle_ms = 300000;
};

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
// Called by qm_deinit: withdraws the client's registrations, waits for URL handler calls
// still in progress and stops the server.
void ui_shutdown();

}  // namespace sim
