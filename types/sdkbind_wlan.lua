---@meta
-- sdkbind "wlan": access point and station. A function given as the last argument of a
-- worker form runs the SDK call on libuv's pool and gets the status result later;
-- setSSID and setAuthParams on one interface run in the order they were made.

---@class sdkbind.wlan
sdkbind.wlan = {}

---@alias sdkbind.wlan.AuthType "OPEN"|"WEP"|"WPA PSK"|"WPA2 PSK"|"WPA WPA2 PSK"|"WPA ENT"|"WPA2 ENT"|"WPA WPA2 ENT"

---@class sdkbind.wlan.Network
---@field ssid string
---@field auth sdkbind.wlan.AuthType
---@field channel integer
---@field signal integer

---@class sdkbind.wlan.AuthParams
---@field type? sdkbind.wlan.AuthType default "OPEN"
---@field password? string cut to 64 bytes

---@param name string the station's interface
---@return nil|true failed
---@return sdkbind.wlan.Network|string network_or_status
function sdkbind.wlan.getConnectedNetwork(name) end

---@param name string
---@param ssid string
---@param flag integer kept to 8 bits
---@param fn? fun(failed: nil|true, status: string?) the worker form: the call returns nothing
---@return nil|true failed
---@return string? status
function sdkbind.wlan.setSSID(name, ssid, flag, fn) end

---@param name string
---@param fn? fun(failed: nil|true, ssid_or_status: string, flag: integer?) the worker form
---@return nil|true failed
---@return string ssid_or_status
---@return integer? flag
function sdkbind.wlan.getSSID(name, fn) end

---@param name string
---@param channel number truncated; negative gives 0, low 16 bits kept
---@return nil|true failed
---@return string? status
function sdkbind.wlan.setChannel(name, channel) end

---@param name string
---@return nil|true failed
---@return integer|string channel_or_status
function sdkbind.wlan.getChannel(name) end

---@param name string
---@param params sdkbind.wlan.AuthParams
---@param fn? fun(failed: nil|true, status: string?) the worker form: the call returns nothing
---@return nil|true failed
---@return string? status
function sdkbind.wlan.setAuthParams(name, params, fn) end

---@param name string
---@param fn? fun(failed: nil|true, params_or_status: sdkbind.wlan.AuthParams|string) the worker form
---@return nil|true failed
---@return sdkbind.wlan.AuthParams|string params_or_status
function sdkbind.wlan.getAuthParams(name, fn) end
