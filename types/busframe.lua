---@meta busframe
-- Editor types of require "busframe" (it also sets the global busframe): raw SocketCAN
-- sockets as plain integer descriptors, frames as text ("123#DEADBEEF", "12345678#11",
-- "123#R").

---@class busframe
busframe = {}

---@class busframe.Filter
---@field id integer with 0x80000000 (CAN_EFF_FLAG) for extended identifiers
---@field mask integer
---@field invert? boolean received when the frame does not match

-- The socket bound to interface name, with local loopback off.
---@param name string
---@return integer socket -1 on failure
---@return string? why on failure
function busframe.open(name) end

---@param s integer
function busframe.close(s) end

-- Blocks until a frame arrives unless s is non-blocking.
---@param s integer
---@return integer n 16 with a frame; 0 at the end; -1 on failure or nothing queued
---@return string? frame the frame text, upper case without separators
function busframe.read(s) end

---@param s integer
---@param text string|number
---@return -1? failed nothing when the frame was sent
---@return string? why "malformed frame text", or the system's text
function busframe.write(s, text) end

-- No filter tables: the socket receives nothing.
---@param s integer
---@param filters? busframe.Filter[] up to 20
function busframe.filter(s, filters) end

return busframe
