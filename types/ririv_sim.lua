---@meta ririv_sim
-- Editor types of require "ririv_sim": the control interface of the simulated gateway,
-- for tests and demos.

-- A global for the editor only, so that other files (ririv_sim_<area>.lua) add to it; the
-- module sets no global.
---@class ririv_sim
ririv_sim = {}

---@alias ririv_sim.Status "QM_STATUS_OK"|"QM_STATUS_ERROR"|"QM_STATUS_RESOURCE_BUSY"|"QM_STATUS_INVALID_PARAMETER"|"QM_STATUS_RESOURCE_UNAVAILABLE"

-- One journalled SDK call: its data arguments in order (records as tables keyed by field
-- name), n of them, and the function's name.
---@class ririv_sim.Call
---@field name string
---@field n integer
---@field [integer] any

---@class ririv_sim.BurstOptions
---@field threads? integer SDK threads (1)
---@field count? integer events per thread (1000)
---@field rate? number events/s per thread (0: as fast as they go)
---@field stamp? boolean values are the monotonic time in ns
---@field ns? string "kvpair"
---@field key? string "kvpair" ("k")
---@field device? table "device": a device table
---@field event? integer "device" (0)

---@class ririv_sim.Burst: userdata
local Burst = {}
---@return boolean done every thread has reported all its events
function Burst:done() end
-- Waits until every thread has reported all its events.
function Burst:wait() end

-- State back to the defaults, journal and faults cleared; registrations stay.
function ririv_sim.reset() end

-- The next count calls of SDK function name (every call, without count) return status
-- without doing their work; status nil clears. The name must be one the SDK exports.
---@param name string e.g. "qm_get_serial_number"
---@param status ririv_sim.Status|integer|nil
---@param count? integer not 0
function ririv_sim.fail(name, status, count) end

---@param name? string only this function's calls
---@return ririv_sim.Call[]
function ririv_sim.calls(name) end

function ririv_sim.clear_calls() end

-- Replaces parts of the state; keys are area names (serial_number, slots, devices, boards,
-- kvpairs, interfaces, internet, datacounters, call_latency_ms, wlan, ...), values in the
-- shapes of the binding's own tables, enumerations also as raw codes; device_lists =
-- "count only" makes deviceList and boardList answer success with a count and no list. state = path (or
-- false) names the SQLite state store before its first use; reset = "exit" makes
-- resetSystem end the process with code 75 once it has answered ("stay": it does not).
---@param t table<string, any>
function ririv_sim.configure(t) end

-- Makes the SDK report an event from an SDK thread; returns when its callbacks returned.
---@param event string "device", "kvpair", "internet", ...
---@param ... any the event's values
---@return any ...
function ririv_sim.emit(event, ...) end

-- Reports many events from several SDK threads while the loop goes on.
---@param event "kvpair"|"device"
---@param opts? ririv_sim.BurstOptions
---@return ririv_sim.Burst
function ririv_sim.burst(event, opts) end

---@class ririv_sim.SerialPort
---@field type "rs232"|"rs485"|integer a code outside the list as the code
---@field option "none"|"terminate"|integer
---@field rs485 boolean whether the port can do RS-485

-- The simulated serial ports, keyed by the port's SDK name, as configure{ serial = ... }
-- takes them.
---@return table<string, ririv_sim.SerialPort>
function ririv_sim.serial_ports() end

---@class ririv_sim.UpgradeImage
---@field open boolean a session is open
---@field handle number the session's handle value
---@field length number bytes received
---@field crc number CRC-32 of every byte received
---@field chunks number chunks received

-- What the upgrade service holds of the open or the last session's image.
---@return ririv_sim.UpgradeImage
function ririv_sim.upgrade_image() end

-- The upgrade service's CRC-32 (IEEE 802.3) of a string.
---@param s string
---@return number crc
function ririv_sim.crc32(s) end

-- The next n callback calls park after they have started, before they reach the binding,
-- until release().
---@param n? integer default 1
function ririv_sim.stall(n) end

---@return integer parked the callback calls parked now
function ririv_sim.stalled() end

-- Lets the parked callback calls go on.
function ririv_sim.release() end

---@return "wait"|"nowait" mode the deregistration mode in force
function ririv_sim.deregistration() end

-- The sentences the GPS receiver has handed over since reset().
---@return integer sentences
function ririv_sim.gps_sent() end

-- Makes the receiver send n fixes at once, besides its interval's.
---@param n integer
function ririv_sim.gps_fixes(n) end

-- A simulated clock in Unix seconds: the system time (default) or the real-time clock.
---@param which? "system"|"rtc"
---@return number seconds
function ririv_sim.clock(which) end

-- A web UI request being served on an SDK thread.
---@class ririv_sim.UiRequest: userdata
local UiRequest = {}
---@return boolean done the SDK thread has its answer
function UiRequest:done() end
---@return string? answer the handler's answer; nothing for none
function UiRequest:answer() end

-- The TCP port on 127.0.0.1 where the simulated web UI serves HTTP (started on first use).
---@return integer port
function ririv_sim.ui_port() end

-- Serves one web UI request on an SDK thread; returns at once.
---@param url string
---@param text string the query (get) or the JSON body (json)
---@param flag integer|boolean whether the request comes within a session
---@param kind? "get"|"json" default "get"
---@return ririv_sim.UiRequest
function ririv_sim.ui_request(url, text, flag, kind) end

---@return integer waiting SDK threads waiting for a URL handler's answer
function ririv_sim.ui_waiting() end

---@class ririv_sim.UiStats
---@field login_failed number failed log-ins since the last reset
---@field login_throttled number log-ins refused with 429 since the last reset
---@field busy number requests refused with 503 past the waiting limit
---@field thread_failures number requests refused with 503 as no SDK thread could start
---@field connections number connections open now
---@field threads number SDK threads that call URL handlers, now

---@return ririv_sim.UiStats
function ririv_sim.ui_stats() end

---@class ririv_sim.UiSession
---@field session integer the number the session callbacks report
---@field user? string who logged in; absent when no user is configured
---@field idle_ms number since the session's last request

-- The web UI's log-in sessions, oldest number first; never a cookie.
---@return ririv_sim.UiSession[]
function ririv_sim.ui_sessions() end

-- Opens a session as a log-in by the configured user does and reports it through the
-- session callbacks; its cookie stays inside the simulated gateway.
---@return integer session
function ririv_sim.ui_open_session() end

-- Closes a session as a log-out does and reports it.
---@param session integer
---@return boolean closed false when there was no such session
function ririv_sim.ui_close_session(session) end

return ririv_sim
