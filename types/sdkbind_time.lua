---@meta

---@class sdkbind.time
sdkbind.time = {}

---@class sdkbind.DateTime
---@field year integer
---@field month integer 1 to 12
---@field day integer 1 to 31
---@field hour integer 0 to 23
---@field min integer 0 to 59
---@field sec integer 0 to 59

---A listener handle of NTP synchronisation outcomes.
---@class sdkbind.NtpListener: userdata

---@alias sdkbind.NtpState "SYNCED"|"SYNC_FAILURE"|"NO_SERVER_DEFINED"|"UNKNOWN_ERROR"

---Sets a clock: selector 0 (default) the system time, any other the real-time clock. The
---selector cannot be left out: pass nil for the default (a table first raises).
---@param selector integer|nil
---@param t sdkbind.DateTime UTC
---@return nil|true failed
---@return string? status
function sdkbind.time.systemSetDateTime(selector, t) end

---@param selector? integer 0 (default) the system time, any other the real-time clock
---@return nil|true failed
---@return sdkbind.DateTime|string date_or_status UTC
function sdkbind.time.systemGetDateTime(selector) end

---@return nil|true failed
---@return string? server_or_status nil when none is defined
function sdkbind.time.systemGetNTPServer() end

---@param server string "host" or "host:port" (port 123 by default); "" removes it
---@return nil|true failed
---@return string? status
function sdkbind.time.systemSetNTPServer(server) end

---Starts a synchronisation; its outcome reaches the listeners.
---@return nil|true failed
---@return string? status
function sdkbind.time.systemSyncNTP() end

---@param fn fun(state: sdkbind.NtpState)
---@return nil|true failed
---@return sdkbind.NtpListener|string handle_or_status
function sdkbind.time.systemSyncNTPRegisterCb(fn) end

---@param handle sdkbind.NtpListener
function sdkbind.time.systemSyncNTPDeregisterCb(handle) end
