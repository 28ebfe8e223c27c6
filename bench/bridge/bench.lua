-- One measurement of bench/bridge, run inside gwhost:
--   bench.lua throughput PATH THREADS COUNT   events/s from THREADS producers of COUNT each,
--                                             with resident memory and system time
--   bench.lua latency PATH                    SDK callback to Lua call at 1000 events/s
--   bench.lua drain PATH COUNT                COUNT deliveries, for instruction counts and
--                                             the peak resident MB of a whole backlog
--   bench.lua ping COUNT [IDLE]               COUNT kv events one wake-up each, IDLE idle device
--                                             listeners beside (instruction counts)
--   bench.lua fanout LISTENERS ROUNDS         internet status to LISTENERS listeners
--   bench.lua register COUNT                  COUNT internet registrations, then one turn
-- PATH: kv (key-value queue), kv1k (1 KB values), floorkv and floorkv1k (their floor: the
-- same SDK registration and the same Lua call, from a bare C queue), slot (device slot),
-- floorslot (its floor: the same SDK registration, a bare slot), naivekv (not a floor: 4.2 KB
-- records allocated per event by threads of its own and freed by the loop, bounded)
local uv = require "luv"
local ffi = require "ffi"
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local floor = require "bridge_floor"

local mode, path = arg[1], arg[2]

ffi.cdef [[
  struct gw_timeval { long tv_sec; long tv_usec; };
  struct gw_rusage { struct gw_timeval ru_utime, ru_stime; long ru_maxrss; long rest[13]; };
  int getrusage(int who, struct gw_rusage *usage);
]]
-- Peak resident memory (MB) and system time (ns) of this process so far.
local function usage()
  local ru = ffi.new("struct gw_rusage")
  ffi.C.getrusage(0, ru)
  return tonumber(ru.ru_maxrss) / 1024,
         (tonumber(ru.ru_stime.tv_sec) * 1e6 + tonumber(ru.ru_stime.tv_usec)) * 1e3
end

-- Starts PATH's producers; fn is the listener. Returns done() and stop().
local function start(fn, threads, count, rate, stamp)
  if path == "kv" or path == "kv1k" then
    local _, h = sdk.kvpairStartEvents("bench", fn)
    local b = sim.burst("kvpair", { ns = "bench", threads = threads, count = count, rate = rate,
                                    stamp = stamp, size = path == "kv1k" and 1024 or 0 })
    return function() return b:done() end, function() b:wait() sdk.kvpairStopEvents(h) end
  elseif path == "slot" then
    local _, h = sdk.device.registerNotification(function(name) fn({ value = name }) end)
    local b = sim.burst("device", { threads = threads, count = count, rate = rate, stamp = stamp })
    return function() return b:done() end, function() b:wait() sdk.device.deregisterNotification(h) end
  elseif path == "floorkv" or path == "floorkv1k" then
    floor.start("kv", fn, "bench")
    local b = sim.burst("kvpair", { ns = "bench", threads = threads, count = count, rate = rate,
                                    stamp = stamp, size = path == "floorkv1k" and 1024 or 0 })
    return function() return b:done() end, function() b:wait() floor.stop() end
  elseif path == "floorslot" then
    floor.start("slot", function(name) fn({ value = name }) end)
    local b = sim.burst("device", { threads = threads, count = count, rate = rate, stamp = stamp })
    return function() return b:done() end, function() b:wait() floor.stop() end
  elseif path == "naivekv" then
    floor.start_naive(fn, threads, count, rate, stamp)
    return floor.done, floor.stop
  end
  error("unknown path " .. tostring(path))
end

if mode == "throughput" then
  local threads, count = tonumber(arg[3]), tonumber(arg[4])
  local total, n = threads * count, 0
  local _, sys0 = usage()
  local t0 = uv.hrtime()
  local done, stop = start(function() n = n + 1 end, threads, count)
  local t_sdk
  if path == "slot" or path == "floorslot" then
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
  local rss, sys1 = usage()
  print(string.format("%s %d %.0f %.1f %d %.1f %.1f", path, threads, total / (t_sdk / 1e9),
                      t_sdk / total, n, rss, (sys1 - sys0) / total))
elseif mode == "latency" then
  local lat = {}
  local count = 2000
  local done, stop = start(function(t)
    lat[#lat + 1] = uv.hrtime() - tonumber(t.value)
  end, 1, count, 1000, true)
  -- The slot keeps only the latest event: once the producer is done, what is left to come
  -- is at most one delivery.
  while #lat < count and not done() do uv.run("once") end
  for _ = 1, 3 do uv.run("nowait") end
  stop()
  table.sort(lat)
  local function p(q) return lat[math.max(1, math.floor(#lat * q + 0.5))] / 1000 end
  print(string.format("%s %.1f %.1f %d", path, p(0.50), p(0.99), #lat))
elseif mode == "drain" then
  local count, n = tonumber(arg[3]), 0
  if path == "slot" or path == "floorslot" then
    -- one event, one delivery
    local stop
    if path == "slot" then
      local _, h = sdk.device.registerNotification(function() n = n + 1 end)
      stop = function() sdk.device.deregisterNotification(h) end
    else
      floor.start("slot", function() n = n + 1 end)
      stop = floor.stop
    end
    for i = 1, count do
      sim.emit("device", { device_name = "eth" .. (i % 10) }, 0)
      uv.run("nowait")
    end
    stop()
  else
    -- the whole batch queued first, then drained from one wake-up
    local done, stop = start(function() n = n + 1 end, 1, count)
    -- the naive way's producers wait for room: it cannot be backed up whole
    while path ~= "naivekv" and not done() do uv.sleep(1) end
    while n < count do uv.run("once") end
    stop()
  end
  print(string.format("%s %d %.1f", path, n, (usage())))
elseif mode == "ping" then
  local count, idle, n = tonumber(arg[2]), tonumber(arg[3] or 0), 0
  local idlers = {}
  for i = 1, idle do
    local _, h = sdk.device.registerNotification(function() end)
    idlers[i] = h
  end
  local _, h = sdk.kvpairStartEvents("ping", function() n = n + 1 end)
  local t = 0
  for i = 1, count do
    sim.emit("kvpair", "ping", "k", "v")
    local t0 = uv.hrtime()
    while n < i do uv.run("once") end
    t = t + (uv.hrtime() - t0)
  end
  sdk.kvpairStopEvents(h)
  for _, d in ipairs(idlers) do sdk.device.deregisterNotification(d) end
  print(string.format("ping %d %d %.1f", idle, n, t / count))
elseif mode == "fanout" then
  local listeners, rounds = tonumber(arg[2]), tonumber(arg[3])
  local heard, handles = 0, {}
  for i = 1, listeners do
    handles[i] = sdk.net.registerInternetEvents(function() heard = heard + 1 end)
  end
  while heard < listeners do uv.run("once") end
  heard = 0
  -- Only the delivery is timed: from the wake-up to the last listener's call.
  local t = 0
  for r = 1, rounds do
    sim.emit("internet", r % 2 == 0 and 2 or 3)
    local t0 = uv.hrtime()
    while heard < r * listeners do uv.run("once") end
    t = t + (uv.hrtime() - t0)
  end
  for _, h in ipairs(handles) do sdk.net.deregisterInternetEvents(h) end
  print(string.format("fanout %d %.1f", listeners, t / (rounds * listeners)))
elseif mode == "register" then
  local count, heard, handles = tonumber(arg[2]), 0, {}
  local t0 = uv.hrtime()
  for i = 1, count do
    handles[i] = sdk.net.registerInternetEvents(function() heard = heard + 1 end)
  end
  local t1 = uv.hrtime()
  uv.run("once")
  local t2 = uv.hrtime()
  for _, h in ipairs(handles) do sdk.net.deregisterInternetEvents(h) end
  print(string.format("register %d %.1f %.2f %d", count, (t1 - t0) / count, (t2 - t1) / 1e6, heard))
end
