-- examples/modem.lua [port]: ask a modem on a serial port who it is, without blocking the
-- loop, and watch its carrier and ring lines meanwhile; ends once it has both, or after 5 s.
local uv = require "luv"
local tp = require "ttyport"
local c = require "sysconst"

local O = c.file
local fd = assert(uv.fs_open(arg[1] or "/dev/ttyS1", bit.bor(O.O_RDWR, O.O_NOCTTY), 0))
tp.setup(fd, { baud = 115200, databits = 8, parity = "none", stopbits = 1, flowcontrol = "cts" })
-- A pseudo-terminal or an adapter without modem control lines refuses them: talk without.
local has_lines, why = pcall(tp.setlines, fd, { dtr = true, rts = true })
if not has_lines then print("no modem control lines (" .. why .. "): not watching them") end

local poll, lines, timeout
local answer, answered, reported = "", false, false
local function done()
  if lines then lines:stop() end
  poll:close()
  timeout:close()
  uv.fs_close(fd)
end

poll = uv.new_poll(fd)
poll:start("r", function(err)
  assert(not err, err)
  local data = uv.fs_read(fd, 4096)   -- never waits: setup made reads return what has arrived
  if data and #data > 0 then
    io.write(data)
    answer = answer .. data
    answered = answer:find("OK\r\n") ~= nil
    if answered and reported then done() end
  end
end)

-- the monitor keeps the loop running until stopped: hold it, and stop it when done
if has_lines then
  lines = tp.monitor(fd, "dte", function(failed, t)
    if failed then print("port lost: " .. t) return end
    print(("carrier %s, ring %s"):format(t.dcd, t.ri))
    reported = true
    if answered then done() end
  end)
else
  reported = true
end

timeout = uv.new_timer()
timeout:start(5000, 0, function()
  if not answered then print("no answer") end
  done()
end)

uv.fs_write(fd, "ATI\r")
tp.drainTX(fd, function(errno, text) if errno then print("drain: " .. text) end end)
