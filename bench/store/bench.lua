-- kvpairSet with the state store on, in memory, and the floor (bare SQLite, same rows and
-- settings), round after round in this one process:
--   gwhost bench.lua folder calls rounds
local uv = require "luv"
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local floor = require "bench_store_floor"

local dir, count, rounds = arg[1], tonumber(arg[2] or "2000"), tonumber(arg[3] or "7")
local keys = 64

local function values(size, round)
  local t = {}
  for i = 1, count do
    local b = string.char(65 + (i + round) % 26)
    t[i] = string.rep(b, size)
  end
  return t
end

local function sets(v)
  local t0 = uv.hrtime()
  for i = 1, #v do
    local err, why = sdk.kvpairSet("bench", "k" .. i % keys, v[i])
    if err then error("kvpairSet: " .. tostring(why)) end
  end
  return uv.hrtime() - t0
end

local function median(t)
  local s = {}
  for i, x in ipairs(t) do s[i] = x end
  table.sort(s)
  return s[math.floor((#s + 1) / 2)]
end

for _, size in ipairs { 64, 4096 } do
  local on, mem, bare, r_floor, r_mem = {}, {}, {}, {}, {}
  for round = 1, rounds do
    local v = values(size, round)
    sim.configure { state = string.format("%s/store-%d-%d.db", dir, size, round) }
    sdk.kvpairSet("bench", "warm", "up") -- opens the new store
    on[round] = sets(v)
    sim.configure { state = false }
    sim.clear_calls()
    mem[round] = sets(v)
    sim.clear_calls()
    bare[round] = floor.insert(string.format("%s/floor-%d-%d.db", dir, size, round), "bench", keys, v)
    r_floor[round] = on[round] / bare[round]
    r_mem[round] = on[round] / mem[round]
  end
  local function us(t) return median(t) / count / 1000 end
  print(string.format("  %4d-byte values: store on %.1f us/call, in memory %.2f us/call, bare SQLite %.1f us/row",
    size, us(on), us(mem), us(bare)))
  local parts = {}
  for i, r in ipairs(r_floor) do parts[i] = string.format("%.2f", r) end
  local m = median(r_floor)
  print(string.format("  %4d-byte values: store on / bare SQLite, median of %d rounds: %.2fx "
    .. "(target: at most 1.5x; rounds %s)", size, rounds, m, table.concat(parts, " ")))
  print(string.format("  %4d-byte values: store on / in memory, median: %.0fx", size, median(r_mem)))
  print(string.format("verdict: %d-byte kvpairSet with the store %s (%.2fx the bare SQLite insert)",
    size, m <= 1.5 and "within target" or "OVER TARGET", m))
end
