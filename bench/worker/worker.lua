-- Round trip of a worker request: net.interfaceSetEnabled with a function, the SDK call
-- taking no time, against a bare uv_queue_work + protected call (the floor) and against the
-- synchronous form, all in this one run. Requests on one interface run one after the other,
-- so the in-flight case spreads them over BURST interfaces: what still runs side by side.
-- Usage: gwhost bench/worker/worker.lua [calls per round] [rounds]
local uv = require "luv"
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local floor = require "bench_worker_floor"

local N = tonumber(arg[1]) or 20000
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

local kinds = {
  { "floor, one at a time", function() return chain(floor.queue) end },
  { "worker, one at a time", function()
      return chain(function(fn) sdk.net.interfaceSetEnabled("eth0", true, fn) end)
    end },
  { "floor + SDK call, one at a time", function() return chain(floor.queue_sdk) end },
  { "floor, " .. BURST .. " in flight", function() return burst(floor.queue) end },
  { "floor + SDK call, " .. BURST .. " in flight", function() return burst(floor.queue_sdk) end },
  { "worker, " .. BURST .. " in flight", function()
      return burst(function(fn, name) sdk.net.interfaceSetEnabled(name, true, fn) end)
    end },
  { "synchronous form", sync },
}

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

local m = {}
print(string.format("worker requests: %d calls per round, %d rounds, median ns per call", N, ROUNDS))
for _, k in ipairs(kinds) do
  m[k[1]] = median(samples[k[1]])
  print(string.format("  %-36s %9.0f ns", k[1], m[k[1]]))
end
local r1 = m["worker, one at a time"] / m["floor, one at a time"]
local r2 = m["worker, " .. BURST .. " in flight"] / m["floor, " .. BURST .. " in flight"]
print(string.format("  worker / floor, one at a time: %.3f", r1))
print(string.format("  worker / floor, %d in flight:  %.3f", BURST, r2))
print(string.format("  worker / (floor + SDK call), one at a time: %.3f",
  m["worker, one at a time"] / m["floor + SDK call, one at a time"]))
print(string.format("  worker / (floor + SDK call), %d in flight:  %.3f", BURST,
  m["worker, " .. BURST .. " in flight"] / m["floor + SDK call, " .. BURST .. " in flight"]))
print(string.format("  worker / synchronous form:     %.1f",
  m["worker, one at a time"] / m["synchronous form"]))
-- An empty work function can make the pool's threads sleep and wake per request, so it is
-- not always below the floor that does the same SDK call: the lower bound is the smaller.
local lower = math.min(m["floor, " .. BURST .. " in flight"], m["floor + SDK call, " .. BURST .. " in flight"])
-- The machine's speed drifts between rounds: the in-flight target is judged on the ratio
-- within each round (the two kinds run one right after the other), median of the rounds.
local w256, f256 = samples["worker, " .. BURST .. " in flight"], samples["floor + SDK call, " .. BURST .. " in flight"]
local ratios = {}
for i = 1, ROUNDS do ratios[i] = w256[i] / f256[i] end
local r3 = median(ratios)
print(string.format("  worker / lower bound, %d in flight: %.3f", BURST,
  m["worker, " .. BURST .. " in flight"] / lower))
print(string.format("  worker / (floor + SDK call), %d in flight, median of the rounds' ratios: %.3f", BURST, r3))
print(string.format("  target: within 1.2x of the floor one at a time: %s", r1 <= 1.2 and "met" or "NOT met"))
print(string.format("  target: within 1.1x of the same-SDK-call floor, %d in flight: %s", BURST,
  r3 <= 1.1 and "met" or "NOT met"))
