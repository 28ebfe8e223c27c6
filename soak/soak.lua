-- Soak run of the event bridges, inside gwhost:  gwhost soak/soak.lua [seconds]
-- (or SOAK_SECONDS; default 120). In rounds: key-value updates from six SDK threads on two
-- namespaces, received messages from two, device notifications from two, registration
-- states from one, internet statuses from one, key-value sets, NMEA text and NTP states
-- from Lua, all at once, while Lua registers, stops and drops listeners (the collector ends
-- those) and runs worker requests. Per round it checks that the keepers heard every update
-- and message once and in order per producer, that every listener heard an unbroken run,
-- that slot deliveries (device, registration state) never go backwards (a slot keeps only
-- the latest, so it may skip), that internet statuses follow their cycle, that NMEA text
-- keeps its order, and that every worker request answered; and it samples the resident
-- memory, whose growth must flatten over the run.
local uv = require "luv"
local sdk = require "sdkbind"
local sim = require "ririv_sim"

local seconds = tonumber(arg[1] or os.getenv("SOAK_SECONDS") or 120)
local sanitized = (os.getenv("GW_SANITIZE") or "") ~= ""
local count = sanitized and 4000 or 20000 -- events per producer thread and round
local rate = count / 4                    -- so that a round's producers run for ~4 s
math.randomseed(tonumber(os.getenv("SOAK_SEED") or 11))

local function rss_kb()
  local f = io.open("/proc/self/status")
  local s = f:read("*a")
  f:close()
  return tonumber(s:match("VmRSS:%s*(%d+)"))
end

local failures = {}
local function fail(msg)
  if #failures < 20 then io.stderr:write("FAIL: ", msg, "\n") end
  failures[#failures + 1] = msg
end

-- A listener that checks, per producer thread, that what it hears is one unbroken run.
-- The device slot may skip (it keeps the latest only) and may deliver the latest again on a
-- second wake-up; those repeats are counted, not taken for a fault.
local function checker(name, slot)
  local c = { name = name, last = {}, n = 0, repeats = 0 }
  function c.fn(t)
    local v = type(t) == "table" and t.value or t
    local th, seq = v:match("^(%d+):(%d+)$")
    th, seq = tonumber(th), tonumber(seq)
    local prev = c.last[th]
    if slot and prev == seq then
      c.repeats = c.repeats + 1
    elseif prev and (slot and seq < prev or not slot and seq ~= prev + 1) then
      fail(string.format("%s: thread %d went from %d to %d", name, th, prev, seq))
    end
    c.last[th] = seq
    c.n = c.n + 1
  end
  return c
end

local statuses = { disconnected = 0, connecting = 1, connected = 2, ["on-demand"] = 3 }
local function internet_checker(name)
  local c = { name = name, n = 0 }
  function c.fn(status)
    local i = statuses[status]
    if not i then fail(name .. ": unknown status " .. tostring(status)) end
    if c.prev and i ~= (c.prev + 1) % 4 then
      fail(string.format("%s: %s after %d", name, status, c.prev))
    end
    c.prev = i
    c.n = c.n + 1
  end
  return c
end

local totals = { repeats = 0, events = 0, deliveries = 0, churned = 0, collected = 0, requests = 0, rounds = 0 }
local samples = {}
local t0 = uv.hrtime()
local function elapsed() return (uv.hrtime() - t0) / 1e9 end

local function round(r)
  sim.reset()
  local keep_kv = checker("keeper")
  local keep_lua = checker("lua keeper")
  local keep_dev = checker("device keeper", true)
  local keep_net = internet_checker("internet keeper")
  local _, h1 = sdk.kvpairStartEvents("soak", keep_kv.fn)
  local _, h2 = sdk.kvpairStartEvents("lua", keep_lua.fn)
  local _, h3 = sdk.device.registerNotification(keep_dev.fn)
  local h4 = sdk.net.registerInternetEvents(keep_net.fn)
  local keep_sms = checker("sms keeper")
  local keep_reg = checker("regstate keeper", true)
  local _, h5 = sdk.sms.receive("wwan0", function(_, pdu) keep_sms.fn(pdu) end)
  local _, h6 = sdk.wwan.registerRegStateNotification("wwan0",
    function(_, reg) keep_reg.fn(reg.network_name) end)
  -- NMEA text arrives in chunks joined in order; the stream is bounded, so it may drop
  local nmea_sent, nmea_last, nmea_heard, nmea_buf = 0, -1, 0, ""
  assert(sdk.gps.startNmeaEvents(function(text)
    nmea_buf = nmea_buf .. text
    for seq in nmea_buf:gmatch("%$GPSOK,(%d+)\r\n") do
      seq = tonumber(seq)
      if seq <= nmea_last then fail(string.format("nmea: %d after %d", seq, nmea_last)) end
      nmea_last, nmea_heard = seq, nmea_heard + 1
    end
    nmea_buf = nmea_buf:match("[^\n]*$")
  end) == nil)
  local ntp_heard = 0
  local _, h7 = sdk.time.systemSyncNTPRegisterCb(function() ntp_heard = ntp_heard + 1 end)
  local bursts = {
    sim.burst("kvpair", { ns = "soak", threads = 4, count = count, rate = rate }),
    sim.burst("kvpair", { ns = "other", threads = 2, count = count, rate = rate }),
    sim.burst("device", { threads = 2, count = count, rate = rate }),
    sim.burst("internet", { threads = 1, count = count, rate = rate }),
    sim.burst("sms", { device = "wwan0", threads = 2, count = count / 4, rate = rate / 4 }),
    sim.burst("regstate", { device = "wwan0", threads = 1, count = count, rate = rate }),
  }
  local live, churned, devices, nets = {}, {}, {}, {}
  local asked, answered, sets = 0, 0, 0
  local function answer() answered = answered + 1 end

  local function churn()
    local x = math.random(12)
    if x <= 2 then
      local c = checker("churn")
      local _
      _, c.h = sdk.kvpairStartEvents(x == 1 and "soak" or "other", c.fn)
      live[#live + 1] = c
      churned[#churned + 1] = c
    elseif x == 3 and #live > 0 then
      local c = table.remove(live, math.random(#live))
      sdk.kvpairStopEvents(c.h)
    elseif x == 4 and #live > 0 then
      -- dropped without a stop: the collector ends it
      table.remove(live, math.random(#live)).h = nil
      totals.collected = totals.collected + 1
      collectgarbage("step", 100)
    elseif x == 5 then
      local _, h = sdk.device.registerNotification(function() end)
      devices[#devices + 1] = h
    elseif x == 6 and #devices > 0 then
      local h = table.remove(devices, math.random(#devices))
      if math.random(2) == 1 then sdk.device.deregisterNotification(h) end
      totals.collected = totals.collected + 1
    elseif x == 7 then
      local h = sdk.net.registerInternetEvents(function() end)
      nets[#nets + 1] = h
    elseif x == 8 and #nets > 0 then
      local h = table.remove(nets, math.random(#nets))
      if math.random(2) == 1 then sdk.net.deregisterInternetEvents(h) end
    elseif x <= 10 then
      asked = asked + 1
      if x == 9 then
        sdk.wlan.getSSID("wlan0", answer)
      else
        sdk.net.interfaceSetEnabled("eth0", true, answer)
      end
    elseif x == 11 then
      sets = sets + 1
      sdk.kvpairSet("lua", "k", "9:" .. sets)
    else
      nmea_sent = nmea_sent + 1
      sim.emit("nmea", string.format("$GPSOK,%d\r\n", nmea_sent))
      if nmea_sent % 50 == 0 then sim.emit("ntp", math.random(0, 3)) end
    end
  end

  local function bursts_done()
    for _, b in ipairs(bursts) do if not b:done() then return false end end
    return true
  end
  local tick = uv.new_timer()
  tick:start(1, 1, function() churn() end)
  local deadline = uv.hrtime() + 120e9
  while not (bursts_done() and keep_kv.n == 4 * count and keep_lua.n == sets
             and keep_sms.n == 2 * (count / 4) and answered == asked) do
    uv.run("once")
    if uv.hrtime() > deadline then
      fail(string.format("round %d: not everything arrived (kv %d/%d, lua %d/%d, sms %d/%d, "
        .. "answers %d/%d)", r, keep_kv.n, 4 * count, keep_lua.n, sets, keep_sms.n,
        2 * (count / 4), answered, asked))
      break
    end
  end
  tick:stop()
  tick:close()
  for _ = 1, 3 do uv.run("nowait") end
  for th = 0, 3 do
    if keep_kv.last[th] ~= count - 1 then
      fail(string.format("round %d: keeper's last of thread %d is %s", r, th, tostring(keep_kv.last[th])))
    end
  end
  if keep_dev.n == 0 or keep_net.n < count - 1 or keep_reg.n == 0 or nmea_heard == 0
     or (nmea_sent >= 50 and ntp_heard == 0) then
    fail(string.format("round %d: %d device, %d internet, %d registration, %d nmea, %d ntp "
      .. "deliveries", r, keep_dev.n, keep_net.n, keep_reg.n, nmea_heard, ntp_heard))
  end
  for th = 0, 1 do
    if keep_sms.last[th] ~= count / 4 - 1 then
      fail(string.format("round %d: last message of thread %d is %s", r, th, tostring(keep_sms.last[th])))
    end
  end

  sdk.kvpairStopEvents(h1)
  sdk.kvpairStopEvents(h2)
  sdk.device.deregisterNotification(h3)
  sdk.net.deregisterInternetEvents(h4)
  sdk.sms.stopReceive(h5)
  sdk.wwan.deregisterRegStateNotification(h6)
  sdk.gps.stopNmeaEvents()
  sdk.time.systemSyncNTPDeregisterCb(h7)
  local heard = 0
  for _, c in ipairs(churned) do heard = heard + c.n; if c.h then sdk.kvpairStopEvents(c.h) end end
  for _, h in ipairs(devices) do sdk.device.deregisterNotification(h) end
  for _, h in ipairs(nets) do sdk.net.deregisterInternetEvents(h) end
  for _, b in ipairs(bursts) do b:wait() end
  totals.events = totals.events + 10 * count + 2 * (count / 4) + sets + nmea_sent
    + math.floor(nmea_sent / 50)
  totals.deliveries = totals.deliveries + keep_kv.n + keep_lua.n + keep_dev.n + keep_net.n + heard
    + keep_sms.n + keep_reg.n + nmea_heard + ntp_heard
  totals.nmea_lost = (totals.nmea_lost or 0) + (nmea_sent - nmea_heard)
  totals.churned = totals.churned + #churned
  totals.repeats = totals.repeats + keep_dev.repeats + keep_reg.repeats
  totals.requests = totals.requests + asked
  totals.rounds = r
  live, churned, devices, nets, bursts = nil, nil, nil, nil, nil
  collectgarbage()
  collectgarbage()
  uv.run("nowait")
  local kb = rss_kb()
  samples[#samples + 1] = { t = elapsed(), kb = kb }
  print(string.format("soak: round %3d  %6.1f s  events %10d  deliveries %10d  rss %7.1f MB",
    r, elapsed(), totals.events, totals.deliveries, kb / 1024))
  io.stdout:flush()
end

local start_kb = rss_kb()
print(string.format("soak: %d s, %d events per producer and round, rss at start %.1f MB",
  seconds, count, start_kb / 1024))
local r = 0
repeat
  r = r + 1
  round(r)
until elapsed() >= seconds or #failures > 0

-- Growth must flatten: the second half of the rounds may add little to what the first did.
local n = #samples
local first, mid, last = samples[1].kb, samples[math.max(1, math.floor(n / 2))].kb, samples[n].kb
print(string.format("soak: %d rounds in %.0f s, %d events, %d deliveries, %d listeners churned "
  .. "(%d let go to the collector), %d worker requests, %d repeated slot deliveries, "
  .. "%d NMEA sentences dropped by the bounded stream",
  totals.rounds, elapsed(), totals.events, totals.deliveries, totals.churned, totals.collected,
  totals.requests, totals.repeats, totals.nmea_lost))
print(string.format("soak: rss start %.1f MB, after round 1 %.1f MB, mid %.1f MB, end %.1f MB",
  start_kb / 1024, first / 1024, mid / 1024, last / 1024))
if n >= 4 and last - mid > math.max(4096, (mid - first)) then
  fail(string.format("resident memory still grows: %.1f MB in the second half", (last - mid) / 1024))
end
print(string.format("soak: %d passed, %d failed", totals.rounds, #failures))
-- An error exits 1; a normal end lets gwhost close the loop and the state as usual.
if #failures > 0 then error(string.format("soak: %d failures", #failures), 0) end
