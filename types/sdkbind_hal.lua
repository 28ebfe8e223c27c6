---@meta
-- Editor types of sdkbind's "hal" sub-table: the hardware mode of serial ports.

---@class sdkbind.hal
sdkbind.hal = {}

---@alias sdkbind.hal.port_type "rs232"|"rs485"
---@alias sdkbind.hal.port_option "none"|"terminate"

---Switches a serial port between RS-232 and RS-485; termination counts only with "rs485".
---On success nil and whether the mode changed (the port must then be reopened).
---@param port string the port's SDK name, e.g. "/dev/ttyS1"
---@param type? sdkbind.hal.port_type default "rs232"
---@param option? sdkbind.hal.port_option default "none"
---@return nil|true failed
---@return boolean|string reopen_or_status
function sdkbind.hal.serialSetConfig(port, type, option) end
