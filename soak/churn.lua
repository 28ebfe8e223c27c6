-- Listener churn, inside gwhost:  gwhost soak/churn.lua [cycles [warmup]]
-- (or CHURN_CYCLES, CHURN_WARMUP; default a million after 100 000). For each deregistration
-- mode and each listener kind of sdkbind: warmup start/stop cycles, then cycles more, one
-- in three of them left to the collector instead of stopped; the resident memory is taken
-- after the warm-up, half-way and at the end. Prints one line per mode and kind:
--   churn <mode> <kind> <cycles> <kB grown in the first half> <kB grown in the second half>
-- and exits 1 when any second half grew by more than CHURN_LIMIT_KB (512): memory must be
-- bounded by the listeners alive at once, however many came and went.
local uv = require "luv"
local sdk = require "sdkbind"
local sim = require "ririv_sim"

local cycles = tonumber(arg[1] or os.getenv("CHURN_CYCLES") or 1000000)
local warmup = tonumber(arg[2] or os.getenv("CHURN_WARMUP") or 100000)
local limit_kb = tonumber(os.getenv("CHURN_LIMIT_KB") or 512)

local function rss_kb()
  local f = io.open("/proc/self/status")
  local s = f:read("*a")
  f:close()
  return tonumber(s:match("VmRSS:%s*(%d+)"))
end

-- Under an emulator (qemu-user) the resident memory is the emulator's, whose code cache
-- grows with every path translated for the first time: there CHURN_MEASURE=heap counts what
-- the program itself holds, the C heap in use and the Lua heap.
if os.getenv("CHURN_MEASURE") == "heap" then
  local ffi = require "ffi"
  ffi.cdef [[
  struct churn_mallinfo2 {
    size_t arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
  };
  struct churn_mallinfo2 mallinfo2(void);
  ]]
  rss_kb = function()
    local m = ffi.C.mallinfo2()
    return math.floor((tonumber(m.uordblks) + tonumber(m.hblkhd)) / 1024 + collectgarbage("count"))
  end
end

local function fn() end
-- Namespaces and URLs of their own: one left to the collector keeps its namespace entry or
-- its URL registration until it is collected.
local count = 0
local function next_name(prefix)
  count = count + 1
  return prefix .. count % 2000
end
-- Each kind: start() returns a handle (or true), stop(h) ends it.
local kinds = {
  { "key-value", function() return select(2, sdk.kvpairStartEvents(next_name("churn/"), fn)) end,
    sdk.kvpairStopEvents },
  { "device", function() return select(2, sdk.device.registerNotification(fn)) end,
    sdk.device.deregisterNotification },
  { "internet", function() return sdk.net.registerInternetEvents(fn) end,
    sdk.net.deregisterInternetEvents },
  { "ui-url", function()
      local url = next_name("/churn/")
      local register = count % 2 == 0 and sdk.ui.registerGetCallback or sdk.ui.registerJsonCallback
      return select(2, register(url, fn))
    end, sdk.ui.deregisterCallback },
  { "ui-session", function() sdk.ui.registerSessionCallback(fn) return true end,
    function() sdk.ui.deregisterSessionCallback() end },
  { "regstate", function() return select(2, sdk.wwan.registerRegStateNotification("wwan0", fn)) end,
    sdk.wwan.deregisterRegStateNotification },
  { "sms", function() return select(2, sdk.sms.receive("wwan0", fn)) end, sdk.sms.stopReceive },
  { "ntp", function() return select(2, sdk.time.systemSyncNTPRegisterCb(fn)) end,
    sdk.time.systemSyncNTPDeregisterCb },
  { "gps", function() sdk.gps.startNmeaEvents(fn) return true end,
    function() sdk.gps.stopNmeaEvents() end },
}

-- The collector's share is ended every thousand cycles, when the simulator's journal of
-- calls (which grows by design) is emptied too.
local function settle()
  sim.clear_calls()
  collectgarbage()
  collectgarbage()
  uv.run("nowait")
end

local function run(kind, n)
  local start, stop = kind[2], kind[3]
  for i = 1, n do
    local h = start()
    assert(h, kind[1] .. ": the start was refused")
    -- The module-wide services (session, GPS) have no handle to leave to the collector.
    if i % 3 ~= 0 or h == true then stop(h) end
    if i % 1000 == 0 then settle() end
  end
  settle()
end

local failed = 0
for _, mode in ipairs { "wait", "nowait" } do
  sim.configure { deregistration = mode }
  for _, kind in ipairs(kinds) do
    run(kind, warmup)
    local a = rss_kb()
    run(kind, math.floor(cycles / 2))
    local b = rss_kb()
    run(kind, cycles - math.floor(cycles / 2))
    local c = rss_kb()
    print(string.format("churn %s %s %d %d %d", mode, kind[1], cycles, b - a, c - b))
    io.stdout:flush()
    if c - b > limit_kb then
      failed = failed + 1
      io.stderr:write(string.format("FAIL: %s listeners (%s): %d kB more in the second half\n",
        kind[1], mode, c - b))
    end
  end
end
print(string.format("churn: %d kinds, 2 modes, %d cycles each after %d: %d failed, rss %.1f MB",
  #kinds, cycles, warmup, failed, rss_kb() / 1024))
if failed > 0 then os.exit(1) end
