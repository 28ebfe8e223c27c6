-- Firmware upgrade: upgrade.data in 16 KiB chunks against bare qm_upgrade_data calls (the
-- floor), in rounds of the binding then the floor, each round one session of COUNT chunks.
-- Prints ns per chunk for both, and per round the ratio; the last line is the figure.
-- Usage: gwhost bench/upgrade/bench.lua [chunks per session] [rounds]
local uv = require "luv"
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local floor = require "bench_upgrade_floor"

local COUNT = tonumber(arg[1]) or 1024
local ROUNDS = tonumber(arg[2]) or 5
local CHUNK = 16384

local bytes = {}
for i = 1, CHUNK do bytes[i] = string.char((i * 131) % 256) end
local chunk = table.concat(bytes)

local function binding()
  local err, h = sdk.upgrade.start()
  assert(not err, h)
  local data = sdk.upgrade.data
  local t0 = uv.hrtime()
  for _ = 1, COUNT do
    local e, name = data(h, chunk)
    if e then error("upgrade.data: " .. tostring(name)) end
  end
  local t = uv.hrtime() - t0
  sdk.upgrade.stop(h)
  return t
end

local b, f, r = {}, {}, {}
for i = 1, ROUNDS do
  sim.clear_calls()
  collectgarbage()
  b[i] = binding() / COUNT
  sim.clear_calls()
  collectgarbage()
  f[i] = floor.data(chunk, COUNT) / COUNT
  r[i] = b[i] / f[i]
end

local function median(t)
  local c = {}
  for i, v in ipairs(t) do c[i] = v end
  table.sort(c)
  local n = #c
  return n % 2 == 1 and c[(n + 1) / 2] or (c[n / 2] + c[n / 2 + 1]) / 2, c[1], c[n]
end

print(string.format("upgrade.data, %d-byte chunks, %d per session, %d rounds: ns per chunk", CHUNK,
  COUNT, ROUNDS))
local mb, lb, hb = median(b)
local mf, lf, hf = median(f)
print(string.format("  %-28s median %9.0f  min %9.0f  max %9.0f", "upgrade.data", mb, lb, hb))
print(string.format("  %-28s median %9.0f  min %9.0f  max %9.0f", "bare qm_upgrade_data", mf, lf, hf))
local mr, lr, hr = median(r)
print(string.format("  upgrade.data / bare calls, per-round ratios: median %.3f, spread %.3f-%.3f",
  mr, lr, hr))
print(string.format("figure %.4f", mr))
