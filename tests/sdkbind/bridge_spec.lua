-- The crossing from SDK threads to Lua under load, and what the host sees of a listener's
-- error.
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"

local sanitized = (os.getenv("GW_SANITIZE") or "") ~= ""
-- A collection at every call makes each delivery cost milliseconds: a smaller load still
-- overlaps churn and producers, within the time the run is given.
local gcstress = os.getenv("GW_GCSTRESS") == "1"

before_each(function() sim.reset() end)

describe("bridges under concurrent SDK threads", function()
  it("lose and reorder nothing for listeners while others start, stop and are collected", function()
    math.randomseed(7)
    local threads, count = 4, gcstress and 200 or sanitized and 1500 or 5000
    -- A listener checks that, per producer thread, what it hears is one unbroken run.
    local function checker(name)
      local c = { name = name, last = {}, n = 0 }
      function c.fn(t)
        local th, seq = t.value:match("^(%d+):(%d+)$")
        th, seq = tonumber(th), tonumber(seq)
        local prev = c.last[th]
        if prev and seq ~= prev + 1 and not c.bad then
          c.bad = string.format("%s: thread %d went from %d to %d", name, th, prev, seq)
        end
        c.last[th] = seq
        c.n = c.n + 1
      end
      return c
    end

    local churned, live = {}, {}
    local devices = {}
    local device_calls = 0
    local churn
    local keepers = {}
    for i = 1, 2 do
      local c = checker("keeper" .. i)
      local check = c.fn
      -- The first keeper also churns from inside deliveries, every so often.
      local fn = i == 1 and function(t)
        check(t)
        if c.n % (gcstress and 13 or 97) == 0 then churn() end
      end or check
      local err
      err, c.h = sdk.kvpairStartEvents("conc", fn)
      assert.is_nil(err)
      keepers[i] = c
    end

    -- Paced over about half a second (half a minute under gcstress, where the loop is
    -- slow), so that the loop's churn overlaps the producers.
    local rate = gcstress and count / 30 or count * 2
    local bursts = {
      sim.burst("kvpair", { ns = "conc", threads = threads, count = count, rate = rate }),
      sim.burst("kvpair", { ns = "other", threads = 2, count = count, rate = rate }),
      sim.burst("device", { threads = 2, count = count, event = 1, rate = rate }),
    }
    function churn()
      local r = math.random(6)
      if r <= 2 then
        local c = checker("churn" .. #churned + 1)
        local ns = r == 1 and "conc" or "other"
        local _
        _, c.h = sdk.kvpairStartEvents(ns, c.fn)
        churned[#churned + 1] = c
        live[#live + 1] = c
      elseif r == 3 and #live > 0 then
        local c = table.remove(live, math.random(#live))
        sdk.kvpairStopEvents(c.h)
      elseif r == 4 and #live > 0 then
        -- dropped without a stop: the collector ends it
        local c = table.remove(live, math.random(#live))
        c.h = nil
        collectgarbage("step", 50)
      elseif r == 5 then
        local _, h = sdk.device.registerNotification(function(name, event)
          device_calls = device_calls + 1
        end)
        devices[#devices + 1] = h
      elseif #devices > 0 then
        local h = table.remove(devices, math.random(#devices))
        if math.random(2) == 1 then sdk.device.deregisterNotification(h) end
        collectgarbage("step", 50)
      end
    end
    local function all_done()
      for _, b in ipairs(bursts) do if not b:done() then return false end end
      return keepers[1].n == threads * count and keepers[2].n == threads * count
    end
    assert.truthy(loop.run_until(function()
      churn()
      return all_done()
    end, gcstress and 900000 or 120000), "every update reached the keepers")
    loop.turn(3)

    for _, c in ipairs(keepers) do
      assert.is_nil(c.bad)
      assert.equal(threads * count, c.n)
      for t = 0, threads - 1 do assert.equal(count - 1, c.last[t]) end
      sdk.kvpairStopEvents(c.h)
    end
    local heard = 0
    for _, c in ipairs(churned) do
      assert.is_nil(c.bad)
      heard = heard + c.n
      if c.h then sdk.kvpairStopEvents(c.h) end
    end
    assert.truthy(#churned > 10 and heard > 0, "listeners came and went while updates ran")
    assert.truthy(device_calls > 0)
    for _, h in ipairs(devices) do sdk.device.deregisterNotification(h) end
    devices, churned, live, keepers = nil, nil, nil, nil
    for _, b in ipairs(bursts) do b:wait() end
    collectgarbage()
    collectgarbage()
    loop.turn(3)
  end)
end)

describe("a listener's error", function()
  local cases = {
    { "a device listener", [[
        local _, h = sdk.device.registerNotification(function(name, event)
          print("heard", name, event)
          error("device listener failed")
        end)
        sim.emit("device", { device_name = "eth9" }, 0)
      ]], "device listener failed", "heard\teth9\tARRIVED\n" },
    { "a key-value listener", [[
        sdk.kvpairStartEvents("ns", function(t)
          print("heard", t.value)
          if t.value == "2" then error("kv listener failed") end
        end)
        for i = 1, 3 do sim.emit("kvpair", "ns", "k", tostring(i)) end
      ]], "kv listener failed", "heard\t1\nheard\t2\n" },
  }
  for _, c in ipairs(cases) do
    it("from " .. c[1] .. " reaches the host's uncaught-error policy, which ends the host", function()
      -- The policy exits from inside the loop, so the leak checker would only see the
      -- host's own loop never closed (and cut stdout short).
      local rc, out, err = loop.spawn([[
        local sdk = require "sdkbind"
        local sim = require "ririv_sim"
      ]] .. c[2], { ASAN_OPTIONS = "detect_leaks=0" })
      assert.are_not.equal(0, rc)
      assert.equal(c[4], out)
      assert.truthy(err:find("Uncaught Error: [^\n]*" .. c[3]), err)
      assert.truthy(err:find("traceback", 1, true), err)
    end)
  end
end)
