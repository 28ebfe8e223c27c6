---@meta sdkbind
-- Editor types of require "sdkbind": the module table, system control and the provisioning
-- key-value store. Each sub-table has its own file, sdkbind_<area>.lua.
--
-- Results are status results: nil (and the values) on success; true and the status name on
-- failure. SDK failures are never raised; wrong arguments are.

---@alias sdkbind.StatusName
---| "QM_STATUS_ERROR"
---| "QM_STATUS_RESOURCE_BUSY"
---| "QM_STATUS_INVALID_PARAMETER"
---| "QM_STATUS_RESOURCE_UNAVAILABLE"
---| "UNKNOWN_ERROR"

-- The module table. Its finaliser (gcdummy) tears everything down, qm_deinit last, when the
-- table is collected or the state closes; after that every function of it, one kept in a
-- local included, raises "sdkbind is closed".
---@class sdkbind
---@field gcdummy userdata holds the teardown; keep the module table referenced
sdkbind = {}

---@class sdkbind.Slot
---@field type "bootloader"|"firmware"|"cust_config"|"devimage"|"dev_config"|"key"|"unknown"
---@field active boolean
---@field size integer bytes
---@field version string
---@field uid string

---@class sdkbind.KvpairUpdate
---@field ns string
---@field key string
---@field value string the new value; "" for a deletion

-- A key-value listener ("qmkvint.proc"). Hold it for as long as its events are wanted: a
-- handle that is collected stops its listener.
---@class sdkbind.KvpairListener: userdata

---@return nil|true failed
---@return string? serial_or_status the serial number (nil when the gateway has none), or the status name
function sdkbind.getSerialNumber() end

---@return nil|true failed
---@return sdkbind.Slot[]|string slots_or_status
function sdkbind.getSlotList() end

---@param requester? string default "tarnwick"
---@param code? integer default 0; its low 8 bits are sent
---@return nil|true failed
---@return string? status
function sdkbind.resetSystem(requester, code) end

---@return nil|true failed
---@return string? status
function sdkbind.resetPeripherals() end

---@param flag? boolean only true counts
---@return nil|true failed
---@return string? status
function sdkbind.provCheckUpdate(flag) end

---@param flag boolean
---@return nil|true failed
---@return string? status
function sdkbind.provSetAutomatic(flag) end

---@param option? "none"|"ignition"|"timedwait"|"igntwait" default "none"
---@return nil|true failed
---@return string? status
function sdkbind.systemPowerDown(option) end

---@param seconds number not below 0
---@return nil|true failed
---@return string? status
function sdkbind.systemSetTimedWakeup(seconds) end

---@param ns string
---@param key string
---@return nil|true failed
---@return string value_or_status the value (a binary string), or the status name
function sdkbind.kvpairGet(ns, key) end

---@param ns string cut at 64 bytes
---@param key string cut at 64 bytes
---@param value string cut at 4096 bytes
---@return nil|true failed
---@return string? status
function sdkbind.kvpairSet(ns, key, value) end

---@param ns string
---@param key string
---@return nil|true failed
---@return string? status
function sdkbind.kvpairDel(ns, key) end

---@param ns string
---@return nil|true failed
---@return string[]|string keys_or_status
function sdkbind.kvpairList(ns) end

-- fn runs on the loop for every change of a key in ns, each listener with its own table.
---@param ns string under 64 bytes, no NUL
---@param fn fun(update: sdkbind.KvpairUpdate)
---@return nil|true failed
---@return sdkbind.KvpairListener|string listener_or_status
function sdkbind.kvpairStartEvents(ns, fn) end

-- Also the handle's finaliser; updates still queued for it are dropped.
---@param handle sdkbind.KvpairListener
function sdkbind.kvpairStopEvents(handle) end

return sdkbind
