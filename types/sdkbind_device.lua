---@meta
-- sdkbind "device": devices, boards, notifications.

---@class sdkbind.device
sdkbind.device = {}

---@alias sdkbind.device.Event "ARRIVED"|"REMOVED"|"CLAIMED"|"RELEASED"|"UNKNOWN"

---@class sdkbind.device.Device
---@field friendly_name string
---@field device_name string
---@field device_type ("network"|"serial"|"dac"|"gpio"|"adc")[]
---@field location? "gpio"|"slot1"|"slot2"|"mainboard"|"all" left out for any other code
---@field status ("present"|"claimed")[]

---@class sdkbind.device.Board
---@field slot_id integer
---@field board_id string
---@field hw_ver string

-- A notification listener ("device_notification.proc"). Hold it for as long as its events
-- are wanted: a handle that is collected deregisters.
---@class sdkbind.device.Listener: userdata

---@return nil|true failed
---@return sdkbind.device.Device[]|string devices_or_status
function sdkbind.device.deviceList() end

---@return nil|true failed
---@return sdkbind.device.Board[]|string boards_or_status
function sdkbind.device.boardList() end

-- Only the latest event between two loop turns is delivered.
---@param fn fun(device_name: string, event: sdkbind.device.Event)
---@return nil|true failed
---@return sdkbind.device.Listener|string listener_or_status
function sdkbind.device.registerNotification(fn) end

---@param handle sdkbind.device.Listener
function sdkbind.device.deregisterNotification(handle) end
