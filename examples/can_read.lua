-- examples/can_read.lua [interface]: ask the engine ECUs, print their answers for 2 s.
local uv = require "luv"
local ffi = require "ffi"
require "busframe"

ffi.cdef "int fcntl(int fd, int cmd, ...);"
local F_GETFL, F_SETFL, O_NONBLOCK = 3, 4, 0x800

local name = arg[1] or "can0"
local s, why = busframe.open(name)
if s < 0 then
  print("cannot open " .. name .. ": " .. why)
  return
end
-- a read with nothing queued must return -1 at once instead of waiting for the bus
local flags = ffi.C.fcntl(s, F_GETFL)
assert(ffi.C.fcntl(s, F_SETFL, ffi.new("int", bit.bor(flags, O_NONBLOCK))) == 0)
busframe.filter(s, { { id = 0x7E8, mask = 0x7F8 } })   -- answers of engine ECUs only

local poll = uv.new_poll(s)
poll:start("r", function(err)
  assert(not err, err)
  repeat                                   -- take all that is queued
    local n, text = busframe.read(s)
    if n == 16 then print("received " .. text) end
  until n <= 0
end)

local rc, failed = busframe.write(s, "7DF#0201050000000000")
if rc then print("not sent: " .. failed) end
local done = uv.new_timer()
done:start(2000, 0, function()
  done:close()
  poll:close()
  busframe.close(s)
end)
