-- Listeners that come and go leave the memory bounded by the listeners alive at once. The
-- churn (soak/churn.lua, which `make soak` runs a million cycles long) runs in a gwhost of
-- its own, so that the resident memory it measures is the churn's alone.
local loop = require "loop"

local sanitized = (os.getenv("GW_SANITIZE") or "") ~= ""

describe("listener churn", function()
  it("of every kind, in both deregistration modes, grows the resident memory by less than 1 MB", function()
    -- 100 000 cycles after 10 000 of warm-up; fewer where every call costs far more (a
    -- cycle that kept 144 bytes, as most kinds once did, still exceeds the bound fourfold).
    -- Under memcheck the churn's own gwhost is not traced and runs at full speed.
    local cycles, warmup = 100000, 10000
    if sanitized or loop.emulator then cycles, warmup = 30000, 10000 end
    local limit_kb = 1024
    local asan = (os.getenv("ASAN_OPTIONS") or "") .. ":quarantine_size_mb=0:detect_leaks=0"
    local rc, out, err = loop.run_script("soak/churn.lua", {
      CHURN_CYCLES = cycles, CHURN_WARMUP = warmup, CHURN_LIMIT_KB = 1e9,
      -- the emulator's own resident memory grows with its code cache, which is not ours
      CHURN_MEASURE = loop.emulator and "heap" or "rss",
      -- ASan would hold every freed block in its quarantine, which is not ours to bound.
      ASAN_OPTIONS = asan,
    }, 600)
    assert.equal(0, rc, err)
    local seen = 0
    for mode, kind, n, first, second in out:gmatch("churn (%S+) (%S+) (%d+) (%-?%d+) (%-?%d+)\n") do
      seen = seen + 1
      assert.equal(cycles, tonumber(n))
      local grown = tonumber(first) + tonumber(second)
      assert.truthy(grown < limit_kb, string.format("%s listeners (%s): %d kB in %d cycles",
        kind, mode, grown, cycles))
    end
    assert.equal(18, seen, out)
  end)

  it("leaves listeners that take reused slots hearing their own events, once", function()
    local sdk = require "sdkbind"
    local sim = require "ririv_sim"
    local helpers = require "sdk_helpers"
    sim.reset()
    local function fn() end
    for i = 1, 300 do
      local _, d = sdk.device.registerNotification(fn)
      local _, k = sdk.kvpairStartEvents("reuse" .. i % 7, fn)
      local _, r = sdk.wwan.registerRegStateNotification("wwan0", fn)
      local _, m = sdk.sms.receive("wwan0", fn)
      if i % 2 == 0 then
        sdk.device.deregisterNotification(d)
        sdk.kvpairStopEvents(k)
        sdk.wwan.deregisterRegStateNotification(r)
        sdk.sms.stopReceive(m)
      end
      if i % 50 == 0 then helpers.collect() end
    end
    helpers.collect()
    local heard = {}
    local function hear(what) return function() heard[what] = (heard[what] or 0) + 1 end end
    local _, d = sdk.device.registerNotification(hear("device"))
    local _, k = sdk.kvpairStartEvents("reuse1", hear("kv"))
    local _, r = sdk.wwan.registerRegStateNotification("wwan0", hear("regstate"))
    local _, m = sdk.sms.receive("wwan0", hear("sms"))
    sim.emit("device", { device_name = "eth4" }, 0)
    sim.emit("kvpair", "reuse1", "k", "v")
    sim.emit("regstate", "wwan0", { network_name = "net" })
    sim.emit("sms", "wwan0", "pdu")
    assert.truthy(loop.run_until(function()
      return heard.device and heard.kv and heard.regstate and heard.sms
    end, 10000))
    loop.turn(3)
    assert.same({ device = 1, kv = 1, regstate = 1, sms = 1 }, heard)
    sdk.device.deregisterNotification(d)
    sdk.kvpairStopEvents(k)
    sdk.wwan.deregisterRegStateNotification(r)
    sdk.sms.stopReceive(m)
  end)
end)
