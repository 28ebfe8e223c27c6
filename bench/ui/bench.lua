-- Runs the load client against a URL answered by Lua through the bridge, against the same
-- server answering in C (the floor) and against a plain luv responder answering from Lua on
-- this loop (the peer), in this one process, at 1, 16, 64 and 256 clients; then the time a
-- new client waits while 5000 connections are held.
--   gwhost bench.lua client_path requests_per_client
local uv = require "luv"
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local floor = require "bench_ui_floor"

local client, count = arg[1], arg[2] or "5000"
local held = tonumber(os.getenv("UI_BENCH_HELD") or "5000")
sim.configure { ui = { connections = held + 1000, keep_alive_ms = 600000, waiting = 1024 } }
local _, handle = sdk.ui.registerGetCallback("/lua", function(_, _, respond) respond("ok") end)
assert(handle, "cannot register /lua")
assert(floor.register("/c") == 0, "cannot register /c")
assert(floor.register_hop("/hop") == 0, "cannot register /hop")
local port = sim.ui_port()

-- The peer: HTTP/1.1 keep-alive answered by Lua on this loop, with nothing in between.
local peer = uv.new_tcp()
assert(peer:bind("127.0.0.1", 0))
local peer_port = peer:getsockname().port
peer:listen(1024, function()
  local c = uv.new_tcp()
  peer:accept(c)
  c:nodelay(true)
  local buf = ""
  c:read_start(function(_, d)
    if not d then c:close() return end
    buf = buf .. d
    while true do
      local e = buf:find("\r\n\r\n", 1, true)
      if not e then break end
      buf = buf:sub(e + 4)
      c:write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    end
  end)
end)

local function run_client(args)
  local out = uv.new_pipe()
  local text, exited, ended = "", false, false
  local proc = uv.spawn(client, { args = args, stdio = { nil, out, 2 } }, function() exited = true end)
  out:read_start(function(_, d) if d then text = text .. d else ended = true end end)
  -- A client that fails says why on stderr and prints no figures: the run stops there.
  while not exited or not ended do uv.run("once") end
  proc:close()
  out:close()
  if not text:find("\n") then error("the load client failed: " .. table.concat(args, " "), 0) end
  return text
end

local function run(path, clients, to)
  local n = math.max(200, math.floor(tonumber(count) * 16 / math.max(clients, 16)))
  return run_client({ tostring(to or port), path, tostring(clients), tostring(n) }):match("^(%S+) (%S+) (%S+) (%S+)")
end

local verdicts = {}
local function verdict(text, met)
  verdicts[#verdicts + 1] = string.format("  %s: %s", text, met and "met" or "NOT met")
end

print(string.format("  %-8s %7s %12s %9s %9s %6s", "path", "clients", "requests/s", "p50 us", "p99 us", "errors"))
local p50, p99 = {}, {}
for _, clients in ipairs { 1, 16, 64, 256 } do
  for _, path in ipairs { "/lua", "/c", "peer" } do
    local rps, a, b, errors = run(path == "peer" and "/" or path, clients, path == "peer" and peer_port)
    p50[path .. clients], p99[path .. clients] = tonumber(a), tonumber(b)
    print(string.format("  %-8s %7d %12s %9s %9s %6s",
      path == "/c" and "C floor" or path == "peer" and "luv peer" or "Lua", clients, rps, a, b, errors))
  end
end
verdict(string.format("p99 at 64 clients within 2x the luv peer's (%.0f us against %.0f us)",
  p99["/lua64"], p99.peer64), p99["/lua64"] <= 2 * p99.peer64)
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
local hop_m = summary(hops)
verdict(string.format("Lua hop within 50 us of the bare crossing (%.1f us against %.1f us)", hop_m, m),
  hop_m - m <= 50)

-- A new client, connect to answer, while `held` kept-alive connections stay open.
for _, target in ipairs { { "web UI, Lua", port, "/lua" }, { "luv peer", peer_port, "/" } } do
  local a, b, errors = run_client({ tostring(target[2]), target[3], "hold", tostring(held), "200" })
    :match("^(%S+) (%S+) (%S+)")
  print(string.format("  new client with %d connections held, %s: p50 %s us, p99 %s us, errors %s",
    held, target[1], a, b, errors))
  if target[2] == port then
    verdict(string.format("a new client answered within 10 ms p99 with %d held (%s us)", held, b),
      tonumber(b) <= 10000 and errors == "0")
  end
end
print(table.concat(verdicts, "\n"))
sdk.ui.deregisterCallback(handle)
peer:close()
