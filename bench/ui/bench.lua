-- Runs the load client against a URL answered by Lua through the bridge and against the
-- same server answering in C (the floor), in this one process, at 1 and 16 clients.
--   gwhost bench.lua client_path requests_per_client
local uv = require "luv"
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local floor = require "bench_ui_floor"

local client, count = arg[1], arg[2] or "5000"
local _, handle = sdk.ui.registerGetCallback("/lua", function(_, _, respond) respond("ok") end)
assert(handle, "cannot register /lua")
assert(floor.register("/c") == 0, "cannot register /c")
assert(floor.register_hop("/hop") == 0, "cannot register /hop")
local port = sim.ui_port()

local function run(path, clients)
  local out = uv.new_pipe()
  local text, exited = "", false
  local proc = uv.spawn(client, { args = { tostring(port), path, tostring(clients), count },
    stdio = { nil, out, 2 } }, function() exited = true end)
  out:read_start(function(_, d) if d then text = text .. d end end)
  while not exited or not text:find("\n") do uv.run("once") end
  proc:close()
  out:close()
  return text:match("^(%S+) (%S+) (%S+) (%S+)")
end

print(string.format("  %-8s %7s %12s %9s %9s %6s", "path", "clients", "requests/s", "p50 us", "p99 us", "errors"))
local p50 = {}
for _, clients in ipairs { 1, 16 } do
  for _, path in ipairs { "/lua", "/c" } do
    local rps, a, b, errors = run(path, clients)
    p50[path .. clients] = tonumber(a)
    print(string.format("  %-8s %7d %12s %9s %9s %6s", path == "/c" and "C floor" or "Lua", clients, rps, a, b, errors))
  end
end
print(string.format("  Lua hop at p50, 1 client: %.1f us", p50["/lua1"] - p50["/c1"]))
-- This machine's speed drifts between runs: the hop is also taken from more rounds of one
-- client, the paths right after each other, and the median of the rounds is the figure. The
-- bare crossing (to the loop thread and back, answered there in C) shows what a wake-up of
-- the loop costs here, whoever answers.
local hops, bare = { p50["/lua1"] - p50["/c1"] }, {}
for i = 1, 5 do
  local _, c = run("/c", 1)
  local _, h = run("/hop", 1)
  bare[i] = tonumber(h) - tonumber(c)
  if i > 1 then
    local _, lua = run("/lua", 1)
    hops[i] = tonumber(lua) - tonumber(c)
  end
end
local function summary(t)
  local shown, sorted = {}, {}
  for i, h in ipairs(t) do shown[i], sorted[i] = string.format("%.1f", h), h end
  table.sort(sorted)
  return sorted[(#sorted + 1) / 2], table.concat(shown, " ")
end
local m, rounds = summary(hops)
print(string.format("  Lua hop at p50, 1 client, median of %d rounds: %.1f us (target: at most 50 us; " ..
                    "rounds %s)", #hops, m, rounds))
m, rounds = summary(bare)
print(string.format("  bare crossing at p50, 1 client, median of %d rounds: %.1f us (rounds %s)",
                    #bare, m, rounds))
sdk.ui.deregisterCallback(handle)
