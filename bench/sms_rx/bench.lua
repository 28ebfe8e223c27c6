-- One measurement of bench/sms_rx, run inside gwhost:
--   bench.lua throughput PATH THREADS COUNT   messages/s from THREADS producers of COUNT each
--   bench.lua drain PATH COUNT                COUNT messages queued first, then delivered
-- PATH: sms (sdkbind.sms.receive), floor (the bare floor, one message per lock, bare
-- lua_pcall), floorhost (the same calling through the host's policy, as the binding does),
-- floordrain (the whole queue detached once per wake-up, calls through the host's policy);
-- all fed by sim.burst
local uv = require "luv"
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local floor = require "sms_rx_floor"

local mode, path = arg[1], arg[2]

-- Starts PATH's producers; fn is the receiver. Returns done() and stop().
local function start(fn, threads, count)
  -- Both take their messages from the same simulated SDK threads.
  local stop_receiving
  if path == "sms" then
    local err, h = sdk.sms.receive("wwan0", fn)
    assert(not err, h)
    stop_receiving = function() sdk.sms.stopReceive(h) end
  elseif path == "floor" or path == "floorhost" or path == "floordrain" then
    floor.start(fn, path ~= "floor", path == "floordrain")
    stop_receiving = floor.stop
  else
    error("unknown path " .. tostring(path))
  end
  local b = sim.burst("sms", { threads = threads, count = count })
  return function() return b:done() end, function() b:wait() stop_receiving() end
end

if mode == "throughput" then
  local threads, count = tonumber(arg[3]), tonumber(arg[4])
  local total, n, bytes = threads * count, 0, 0
  local t0 = uv.hrtime()
  local _, stop = start(function(_, pdu)
    n = n + 1
    bytes = bytes + #pdu
  end, threads, count)
  while n < total do uv.run("once") end
  local t = uv.hrtime() - t0
  stop()
  print(string.format("%s %d %.0f %.1f %d", path, threads, total / (t / 1e9), t / total, n))
elseif mode == "drain" then
  local count, n = tonumber(arg[3]), 0
  local done, stop = start(function() n = n + 1 end, 1, count)
  while not done() do uv.sleep(1) end
  while n < count do uv.run("once") end
  stop()
  print(string.format("%s %d", path, n))
end
