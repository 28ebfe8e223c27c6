---@meta
-- ririv_sim: the console (docs/console.md): sim.configure{ console = { port [, address] } }
-- or false, RIRIV_SIM_CONSOLE=127.0.0.1:PORT, and the calls below.

---@class ririv_sim.Console
---@field url string "http://127.0.0.1:PORT"
---@field port integer
---@field file string the file with the address and token, readable by this user only

-- The console while it runs, else nothing.
---@return ririv_sim.Console?
function ririv_sim.console() end

---@class ririv_sim.SnapshotUi
---@field port integer the configured port (0: any free one)
---@field user string the configured user; never the password
---@field waiting integer SDK threads waiting for a URL handler's answer
---@field sessions ririv_sim.UiSession[] the log-in sessions; never their cookies

---@class ririv_sim.Snapshot
---@field serial? string
---@field slots table[] { type, active, size, version, uid }
---@field devices table[] { device_name, friendly_name }
---@field interfaces table[] { device, type, enabled, connected, address }
---@field internet string|integer
---@field modem table { device, imei, up, rssi, ecio, cs_state, ps_state, network_name, apn, phone, sim_in_use, outbox }
---@field gps table { present, enabled, interval, satellites, track_points, replay, position?, sentences_sent }
---@field kvpairs table<string, table<string, string>>
---@field ui ririv_sim.SnapshotUi
---@field journal integer the journal's length

-- The gateway's state at a glance, read without any SDK call; no passwords, no cookies.
---@return ririv_sim.Snapshot
function ririv_sim.snapshot() end
