---@meta ttyport
-- Editor types of require "ttyport": serial ports given as open descriptors (plain
-- integers; -1 stands for a closed port). Configuration errors and bad arguments raise;
-- the single-line functions return the line error pair (errno, strerror text) instead.

---@class ttyport
local ttyport = {}

---@class ttyport.Options
---@field baud 0|110|150|300|600|1200|2400|4800|9600|19200|38400|57600|115200|230400|460800|921600
---@field databits 5|6|7|8
---@field parity string first letter of odd, even, mark, space or none
---@field stopbits 1|2
---@field flowcontrol? "none"|"cts"|"xon"
---@field iflag? ttyport.InputFlags applied after flowcontrol

---@class ttyport.InputFlags
---@field IGNBRK? boolean
---@field BRKINT? boolean
---@field IGNPAR? boolean
---@field PARMRK? boolean
---@field INPCK? boolean
---@field IXON? boolean
---@field IXANY? boolean
---@field IXOFF? boolean

-- Numbers count by value, anything else by Lua truth.
---@class ttyport.Lines
---@field dtr? any
---@field dsr? any
---@field rts? any
---@field dcd? any
---@field ri? any

-- What a monitor reports: in mode "dte" dcd, cts, ri, dsr; "dce" rts and dtr; "both" all.
---@class ttyport.LineState
---@field dcd? boolean
---@field cts? boolean
---@field ri? boolean
---@field dsr? boolean
---@field rts? boolean
---@field dtr? boolean

-- A line monitor. It keeps the loop running until stopped or collected, or until it has
-- reported a failure: hold it for as long as its events are wanted, and stop it when done.
---@class ttyport.Monitor: userdata
local Monitor = {}

-- Ends the monitor at once; again is harmless.
function Monitor:stop() end

---@alias ttyport.Done fun(errno: integer?, text: string?)

---@param fd integer
---@param opts ttyport.Options
function ttyport.setup(fd, opts) end

---@param fd integer
---@return integer? errno nil on success
---@return 0|1|string state_or_text
function ttyport.getRTS(fd) end
---@param fd integer
---@return integer? errno
---@return 0|1|string state_or_text
function ttyport.getDTR(fd) end
---@param fd integer
---@return integer? errno
---@return 0|1|string state_or_text
function ttyport.getDSR(fd) end
---@param fd integer
---@return integer? errno
---@return 0|1|string state_or_text
function ttyport.getDCD(fd) end
---@param fd integer
---@return integer? errno
---@return 0|1|string state_or_text
function ttyport.getCTS(fd) end
---@param fd integer
---@return integer? errno
---@return 0|1|string state_or_text
function ttyport.getRI(fd) end

---@param fd integer
---@param state 0|1 anything else raises "invalid status"
---@return integer? errno nothing on success
---@return string? text
function ttyport.setRTS(fd, state) end
---@param fd integer
---@param state 0|1
---@return integer? errno
---@return string? text
function ttyport.setDTR(fd, state) end
---@param fd integer
---@param state 0|1
---@return integer? errno
---@return string? text
function ttyport.setDSR(fd, state) end
---@param fd integer
---@param state 0|1
---@return integer? errno
---@return string? text
function ttyport.setDCD(fd, state) end
---@param fd integer
---@param state 0|1
---@return integer? errno
---@return string? text
function ttyport.setCTS(fd, state) end
---@param fd integer
---@param state 0|1
---@return integer? errno
---@return string? text
function ttyport.setRI(fd, state) end

-- Changes the named lines in one write.
---@param fd integer
---@param lines ttyport.Lines
function ttyport.setlines(fd, lines) end

-- f(nil, lines) on a change of a watched line (at once if one is asserted); f(true, text)
-- once when reading the lines fails, after which the monitor no longer holds the loop.
---@param fd integer
---@param mode "dte"|"dce"|"both"
---@param f fun(failed: true?, lines_or_text: ttyport.LineState|string)
---@return ttyport.Monitor
function ttyport.monitor(fd, mode, f) end

-- The queued operations run on libuv's pool, then f(nil, nil), f(errno, text), or
-- f(1, "CANCELLED").
---@param fd integer
---@param f? ttyport.Done
function ttyport.flushTX(fd, f) end
---@param fd integer
---@param f? ttyport.Done
function ttyport.flushRX(fd, f) end
---@param fd integer
---@param f? ttyport.Done
function ttyport.flushTXRX(fd, f) end
---@param fd integer
---@param f? ttyport.Done
function ttyport.drainTX(fd, f) end
---@param fd integer
---@param duration integer
---@param f? ttyport.Done
function ttyport.sendBreak(fd, duration, f) end

return ttyport
