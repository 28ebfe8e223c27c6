---@meta

---@class sdkbind.gps
sdkbind.gps = {}

---@class sdkbind.GpsStatus
---@field present boolean a receiver is fitted
---@field enabled boolean it is switched on
---@field interval integer seconds between fixes

---Starts the NMEA stream, or gives a running one a new function (then nothing is returned).
---`fn` gets all text received since its previous call (chunks joined, possibly "").
---@param fn fun(text: string)
---@return nil|true failed
---@return string? status
function sdkbind.gps.startNmeaEvents(fn) end

---Stops the stream; text still queued is dropped.
function sdkbind.gps.stopNmeaEvents() end

---@param on integer 1 switches the receiver on, 0 off
---@return nil|true failed
---@return string? status
function sdkbind.gps.setEnabled(on) end

---@param seconds integer above 0
---@return nil|true failed
---@return string? status
function sdkbind.gps.setReportingInterval(seconds) end

---@return nil|true failed
---@return sdkbind.GpsStatus|string status_or_name
function sdkbind.gps.getStatus() end
