-- See run. Prints one figure per line, and for run's verdict a last "figure" line.
package.path = "tests/ttyport/?.lua;tests/support/?.lua;" .. package.path
local uv = require "luv"
local loop = require "loop"
local tty = require "tty"
local tp = require "ttyport"

local stop_worst  -- ns, the longest that stop blocked the loop

local function per_call_ns(n, f)
  local t0 = uv.hrtime()
  for _ = 1, n do f() end
  return (uv.hrtime() - t0) / n
end

local function wait_for(pred, ms) return loop.run_until_ticking(pred, ms or 5000, 1) end

local fd = tty.line_pty(0)
local _, bare = tty.openpty()
local opts = { baud = 115200, databits = 8, parity = "none", stopbits = 1, flowcontrol = "cts",
  iflag = { IGNBRK = true, IXANY = false } }

print(string.format("setup (pty, real tcsetattr): %.0f ns/call",
  per_call_ns(20000, function() tp.setup(bare, opts) end)))
print(string.format("getCTS (emulated lines): %.0f ns/call",
  per_call_ns(200000, function() tp.getCTS(fd) end)))
print(string.format("getCTS (pty, ENOTTY pair): %.0f ns/call",
  per_call_ns(200000, function() tp.getCTS(bare) end)))

-- queued operations: one at a time, and a thousand in flight
do
  local n, done = 2000, 0
  local t0 = uv.hrtime()
  local function next_op()
    if done == n then return end
    tp.flushRX(bare, function() done = done + 1; next_op() end)
  end
  next_op()
  wait_for(function() return done == n end, 30000)
  print(string.format("flushRX round trip, one at a time: %.1f us", (uv.hrtime() - t0) / n / 1e3))
  done = 0
  t0 = uv.hrtime()
  for _ = 1, 1000 do tp.flushRX(bare, function() done = done + 1 end) end
  wait_for(function() return done == 1000 end, 30000)
  print(string.format("flushRX, 1000 in flight: %.1f us each", (uv.hrtime() - t0) / 1000 / 1e3))
end

-- stop: how long it blocks the loop, with the thread asleep between two polls
do
  local rounds, total, worst = 40, 0, 0
  for _ = 1, rounds do
    local m = tp.monitor(fd, "both", function() end)
    local reads = tty.lines.reads(fd)
    wait_for(function() return tty.lines.reads(fd) > reads end)
    local t0 = uv.hrtime()
    m:stop()
    local dt = uv.hrtime() - t0
    total = total + dt
    if dt > worst then worst = dt end
  end
  print(string.format("monitor stop: %.1f us mean, %.1f us worst (poll interval 200 ms)",
    total / rounds / 1e3, worst / 1e3))
  stop_worst = worst
end

-- line change to callback
do
  local got, t_set = 0, 0
  local lat, worst, rounds = 0, 0, 25
  local m = tp.monitor(fd, "dte", function()
    local dt = uv.hrtime() - t_set
    lat = lat + dt
    if dt > worst then worst = dt end
    got = got + 1
  end)
  math.randomseed(7)
  for i = 1, rounds do
    loop.run_for(math.random(0, 199)) -- change at any point of the poll interval
    t_set = uv.hrtime()
    tty.lines.set(fd, i % 2 == 1 and tty.CTS or 0)
    wait_for(function() return got == i end)
  end
  m:stop()
  print(string.format("line change to callback: %.0f ms mean, %.0f ms worst (polled every 200 ms)",
    lat / rounds / 1e6, worst / 1e6))
end

tty.close_all()
print(string.format("figure stop_worst_ms %.3f", stop_worst / 1e6))
