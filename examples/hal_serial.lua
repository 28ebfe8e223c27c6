-- examples/hal_serial.lua: switch a serial port to RS-485 with termination.
local err, reopen = require("sdkbind").hal.serialSetConfig("/dev/ttyS2", "rs485", "terminate")
if err then print("not switched: " .. reopen) elseif reopen then print("reopen the port") end
