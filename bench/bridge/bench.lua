-- One measurement of bench/bridge, run inside gwhost:
--   bench.lua throughput PATH THREADS COUNT   events/s from THREADS producers of COUNT each
--   bench.lua latency PATH                    SDK callback to Lua call at 1000 events/s
--   bench.lua drain PATH COUNT                COUNT deliveries, for instruction counts
-- PATH: kv (key-value queue), floorkv (its floor), slot (device slot), floorpair (2-value floor)
local uv = require "luv"
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local floor = require "bridge_floor"

local mode, path = arg[1], arg[2]

-- Starts PATH's producers; fn is the listener. Returns done() and stop().
local function start(fn, threads, count, rate, stamp)
  if path == "kv" then
    local _, h = sdk.kvpairStartEvents("bench", fn)
    local b = sim.burst("kvpair", { ns = "bench", threads = threads, count = count, rate = rate, stamp = stamp })
    return function() return b:done() end, function() b:wait() sdk.kvpairStopEvents(h) end
  elseif path == "slot" then
    local _, h = sdk.device.registerNotification(function(name) fn({ value = name }) end)
    local b = sim.burst("device", { threads = threads, count = count, rate = rate, stamp = stamp })
    return function() return b:done() end, function() b:wait() sdk.device.deregisterNotification(h) end
  elseif path == "floorkv" then
    floor.start("kv", fn, threads, count, rate, stamp)
    return floor.done, floor.stop
  elseif path == "floorpair" then
    floor.start("pair", function(name) fn({ value = name }) end, threads, count, rate, stamp)
    return floor.done, floor.stop
  end
  error("unknown path " .. tostring(path))
end

if mode == "throughput" then
  local threads, count = tonumber(arg[3]), tonumber(arg[4])
  local total, n = threads * count, 0
  local t0 = uv.hrtime()
  local done, stop = start(function() n = n + 1 end, threads, count)
  local t_sdk
  if path == "slot" then
    -- The slot keeps the latest event only: what counts is how fast the SDK side absorbs
    -- events, and how many deliveries the loop makes meanwhile.
    while not done() do uv.run("once") end
    t_sdk = uv.hrtime() - t0
    uv.run("nowait")
  else
    while n < total do uv.run("once") end
    t_sdk = uv.hrtime() - t0
  end
  stop()
  print(string.format("%s %d %.0f %.1f %d", path, threads, total / (t_sdk / 1e9), t_sdk / total, n))
elseif mode == "latency" then
  local lat = {}
  local count = 2000
  local done, stop = start(function(t)
    lat[#lat + 1] = uv.hrtime() - tonumber(t.value)
  end, 1, count, 1000, true)
  while #lat < count and not (path == "slot" and done() and #lat >= count - 5) do uv.run("once") end
  stop()
  table.sort(lat)
  local function p(q) return lat[math.max(1, math.floor(#lat * q + 0.5))] / 1000 end
  print(string.format("%s %.1f %.1f %d", path, p(0.50), p(0.99), #lat))
elseif mode == "drain" then
  local count, n = tonumber(arg[3]), 0
  if path == "slot" then
    -- one event, one delivery
    local _, h = sdk.device.registerNotification(function() n = n + 1 end)
    for i = 1, count do
      sim.emit("device", { device_name = "eth" .. (i % 10) }, 0)
      uv.run("nowait")
    end
    sdk.device.deregisterNotification(h)
  else
    -- the whole batch queued first, then drained from one wake-up
    local done, stop = start(function() n = n + 1 end, 1, count)
    while not done() do uv.sleep(1) end
    while n < count do uv.run("once") end
    stop()
  end
  print(string.format("%s %d", path, n))
end
