-- Round trip of a worker request: net.interfaceSetEnabled with a function, the SDK call
-- taking no time, against a bare uv_queue_work + protected call (the floor) and against the
-- synchronous form, all in this one run. Requests on one interface run one after the other,
-- so the in-flight case spreads them over BURST interfaces: what still runs side by side.
-- Usage: gwhost bench/worker/worker.lua [calls per round] [rounds]
--        gwhost bench/worker/worker.lua count KIND [calls]   one run of KIND ("worker" or
--          "floor", 256 in flight, the floor with the SDK call) inside floor.within, so that
--          callgrind can count the loop thread's instructions of just that
local uv = require "luv"
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local floor = require "bench_worker_floor"

local counting = arg[1] == "count"
local N = tonumber(counting and arg[3] or arg[1]) or 20000
local ROUNDS = tonumber(arg[2]) or 7
local BURST = 256

local names, interfaces = {}, { { device = "eth0" } }
for i = 1, BURST do
  names[i] = "bench" .. i
  interfaces[#interfaces + 1] = { device = names[i] }
end
sim.configure { call_latency_ms = 0, interfaces = interfaces }

-- N requests one after the other: each is queued from the function of the one before.
local function chain(queue_one)
  local left = N
  local function again()
    left = left - 1
    if left > 0 then queue_one(again) end
  end
  local t0 = uv.hrtime()
  queue_one(again)
  uv.run()
  return (uv.hrtime() - t0) / N
end

-- N requests in bursts of BURST in flight, the k-th of a burst on interface names[k].
local function burst(queue_one)
  local t0 = uv.hrtime()
  local done = 0
  local function count() done = done + 1 end
  for _ = 1, N / BURST do
    for k = 1, BURST do queue_one(count, names[k]) end
    uv.run()
  end
  return (uv.hrtime() - t0) / done
end

local function sync()
  local set = sdk.net.interfaceSetEnabled
  local t0 = uv.hrtime()
  for _ = 1, N do set("eth0", true) end
  return (uv.hrtime() - t0) / N
end

-- Each kind queues through a closure of the same shape, the floors' functions taking the
-- binding's arguments, so that the closure's cost falls on both sides alike.
local set, fq, fqs = sdk.net.interfaceSetEnabled, floor.queue, floor.queue_sdk
local kinds = {
  { "floor, one at a time", function() return chain(function(fn) fq("eth0", true, fn) end) end },
  { "worker, one at a time", function() return chain(function(fn) set("eth0", true, fn) end) end },
  { "floor + SDK call, one at a time", function()
      return chain(function(fn) fqs("eth0", true, fn) end)
    end },
  { "floor, " .. BURST .. " in flight", function()
      return burst(function(fn, name) fq(name, true, fn) end)
    end },
  { "floor + SDK call, " .. BURST .. " in flight", function()
      return burst(function(fn, name) fqs(name, true, fn) end)
    end },
  { "worker, " .. BURST .. " in flight", function()
      return burst(function(fn, name) set(name, true, fn) end)
    end },
  { "synchronous form", sync },
}

if counting then
  local want = ({ worker = "worker, ", floor = "floor + SDK call, " })[arg[2]]
  if not want then error("count: KIND is worker or floor") end
  for _, k in ipairs(kinds) do
    if k[1] == want .. BURST .. " in flight" then
      k[2]()  -- warm: the pool's threads, the interfaces' lanes
      floor.within(k[2])
      print(string.format("count %s %d", arg[2], N))
      os.exit(0)
    end
  end
end

local samples = {}
for _, k in ipairs(kinds) do samples[k[1]] = {} end
-- Rounds interleave the kinds so that drift of the machine touches all alike.
for _ = 1, ROUNDS do
  for _, k in ipairs(kinds) do
    sim.clear_calls()
    collectgarbage()
    local s = samples[k[1]]
    s[#s + 1] = k[2]()
  end
end

local function median(t)
  local c = {}
  for i, v in ipairs(t) do c[i] = v end
  table.sort(c)
  return c[math.ceil(#c / 2)]
end

-- The machine's speed drifts between rounds: ratios are taken within each round (the kinds
-- run one right after the other), and judged on their median; min-max is the spread.
local function per_round(a, b)
  local r = {}
  for i = 1, ROUNDS do r[i] = samples[a][i] / samples[b][i] end
  table.sort(r)
  return median(r), r[1], r[#r]
end

local m = {}
print(string.format("worker requests: %d calls per round, %d rounds, median ns per call", N, ROUNDS))
for _, k in ipairs(kinds) do
  m[k[1]] = median(samples[k[1]])
  print(string.format("  %-36s %9.0f ns", k[1], m[k[1]]))
end
local one, many = "one at a time", BURST .. " in flight"
local figures = {}
for _, c in ipairs {
  { "one", "worker, " .. one, "floor, " .. one },
  { "one_sdk", "worker, " .. one, "floor + SDK call, " .. one },
  { "many", "worker, " .. many, "floor + SDK call, " .. many },
  { "many_empty", "worker, " .. many, "floor, " .. many },
} do
  local med, lo, hi = per_round(c[2], c[3])
  figures[c[1]] = med
  print(string.format("  %s / %s: median of the rounds' ratios %.3f, spread %.3f-%.3f",
    c[2], c[3], med, lo, hi))
end
print(string.format("  worker / synchronous form: %.1f", m["worker, " .. one] / m["synchronous form"]))
-- for bench/worker/run's verdicts
print(string.format("figure one %.3f", figures.one))
print(string.format("figure many %.3f", figures.many))
