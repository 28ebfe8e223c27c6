-- The crossing from SDK threads to Lua under load, and what the host sees of a listener's
-- error.
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"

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
        local _, h = sdk.device.registerNotification(function()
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
    -- Device listeners exist only while the churn has some registered, and a loaded machine
    -- can deliver the key-value updates (which drive most of the churn) after the device
    -- burst is over: until a churned device listener has heard an event, short device
    -- bursts follow one another, the churn going on beside them. The tick wakes the loop
    -- while no device listener is there to do it.
    local device_burst = bursts[3]
    assert.truthy(loop.run_until_ticking(function()
      churn()
      if device_calls == 0 and device_burst:done() then
        device_burst = sim.burst("device", { threads = 2, count = 200, event = 1, rate = 2000 })
        bursts[#bursts + 1] = device_burst
      end
      return all_done() and device_calls > 0
    end, gcstress and 900000 or 120000, 5), "every update reached the keepers, and device listeners heard events")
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
      assert.equal(1, rc)
      assert.equal(c[4], out)
      assert.truthy(err:find("Uncaught Error: [^\n]*" .. c[3]), err)
      assert.truthy(err:find("traceback", 1, true), err)
    end)
  end
end)

describe("a worker request's error", function()
  it("is reported as \"error cb\" with the traceback of the user's function", function()
    local rc, out, err = loop.spawn([[
      local sdk = require "sdkbind"
      local function failing_callback() error("request callback failed") end
      sdk.net.interfaceSetEnabled("eth0", true, function() failing_callback() end)
    ]], { ASAN_OPTIONS = "detect_leaks=0" }, 60)
    assert.equal(1, rc)
    assert.equal("", out)
    local report = err:match("Uncaught Error: (error cb [^\n]*request callback failed\nstack traceback:\n.*)")
    assert.truthy(report, err)
    assert.truthy(report:find("in function 'failing_callback'", 1, true), err)
    assert.equal(1, select(2, report:gsub("stack traceback:", "")), err)
  end)
end)

-- The SDK promises only that no new call starts once a deregistration has returned; these
-- cases hold a callback after it has started (sim.stall), under the deregistration mode
-- that keeps only that promise.
describe("a callback still running when its listener goes", function()
  local late_callback = helpers.late_callback

  it("of a device listener finds it closed and drops its event", function()
    local heard = late_callback(function(fn)
      local _, h = sdk.device.registerNotification(fn)
      return h
    end, function() return sim.burst("device", { threads = 1, count = 1 }) end,
      sdk.device.deregisterNotification)
    assert.equal(0, heard)
  end)

  it("of a key-value namespace finds it removed and drops its update", function()
    local heard = late_callback(function(fn)
      local _, h = sdk.kvpairStartEvents("late", fn)
      return h
    end, function() return sim.burst("kvpair", { ns = "late", threads = 1, count = 1 }) end,
      sdk.kvpairStopEvents)
    assert.equal(0, heard)
  end)
end)

describe("a callback still running when its listener goes and another takes its place", function()
  local cases = {
    { "device", function(fn)
        local _, h = sdk.device.registerNotification(fn)
        return h
      end, function() return sim.burst("device", { threads = 1, count = 1 }) end,
      sdk.device.deregisterNotification },
    { "key-value", function(fn)
        local _, h = sdk.kvpairStartEvents("late", fn)
        return h
      end, function() return sim.burst("kvpair", { ns = "late", threads = 1, count = 1 }) end,
      sdk.kvpairStopEvents },
    { "SMS", function(fn)
        local _, h = sdk.sms.receive("wwan0", fn)
        return h
      end, function() return sim.burst("sms", { threads = 1, count = 1 }) end,
      sdk.sms.stopReceive },
    { "registration-state", function(fn)
        local _, h = sdk.wwan.registerRegStateNotification("wwan0", fn)
        return h
      end, function() return sim.burst("regstate", { threads = 1, count = 1 }) end,
      sdk.wwan.deregisterRegStateNotification },
  }
  for _, c in ipairs(cases) do
    it("reaches neither listener (" .. c[1] .. ")", function()
      local first, second = helpers.late_callback_reused(c[2], c[3], c[4])
      assert.equal(0, first)
      assert.equal(0, second)
    end)
  end
end)

describe("a deregistration the SDK refuses", function()
  local cases = {
    { "device", "qm_device_deregister_notification", function(fn)
        local _, h = sdk.device.registerNotification(fn)
        return h
      end, sdk.device.deregisterNotification,
      function() sim.emit("device", { device_name = "eth3" }, 0) end },
    { "key-value", "qm_prov_kvpair_deregister_update_callback", function(fn)
        local _, h = sdk.kvpairStartEvents("refused", fn)
        return h
      end, sdk.kvpairStopEvents,
      function() sim.emit("kvpair", "refused", "k", "v") end },
  }
  for _, c in ipairs(cases) do
    it("leaves the SDK calling a " .. c[1] .. " listener that hears nothing more", function()
      local heard = 0
      local h = c[3](function() heard = heard + 1 end)
      sim.fail(c[2], 1, 1)
      c[4](h)
      h = nil
      collectgarbage()
      collectgarbage()
      -- The SDK kept the registration and calls with the context it was given.
      c[5]()
      loop.turn(3)
      assert.equal(0, heard)
      -- A new listener is a registration of its own, and hears.
      local h2 = c[3](function() heard = heard + 1 end)
      c[5]()
      assert.truthy(loop.run_until(function() return heard == 1 end, 5000))
      c[4](h2)
    end)
  end
end)

describe("the module's state", function()
  it("belongs to one Lua state at a time; a state opening after teardown starts clean", function()
    local rc, out, err = loop.spawn([[
      local uv = require "luv"
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local function in_thread(code)
        local t = uv.new_thread(function(cpath, code)
          package.cpath = cpath
          assert(loadstring(code))()
        end, package.cpath, code)
        t:join()
      end
      local h
      _, h = sdk.device.registerNotification(function(name)
        print("heard", name)
        sdk.device.deregisterNotification(h)
        sdk.gcdummy = nil
        collectgarbage() collectgarbage()
        in_thread([=[
          local sdk = require "sdkbind"
          print("after teardown", sdk.getSerialNumber())
        ]=])
      end)
      in_thread([=[
        print("second", pcall(require, "sdkbind"))
      ]=])
      sim.emit("device", { device_name = "eth5" }, 0)
    ]], nil, 60)
    assert.equal(0, rc, err)
    assert.equal("second\tfalse\tsdkbind is already open in another Lua state\n" ..
                 "heard\teth5\nafter teardown\tnil\tGW7200-2611-004817\n", out)
  end)

  it("opens afresh after a teardown that left events undelivered", function()
    local rc, out, err = loop.spawn([[
      local uv = require "luv"
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local n = sdk.net.registerInternetEvents(function() end)
      local _, d = sdk.device.registerNotification(function() end)
      sim.emit("internet", 2)
      sim.emit("device", { device_name = "eth1" }, 0)
      sdk.gcdummy = nil
      collectgarbage() collectgarbage()
      local t = uv.new_thread(function(cpath)
        package.cpath = cpath
        local uv = require "luv"
        local sdk = require "sdkbind"
        local sim = require "ririv_sim"
        local h, d
        h = sdk.net.registerInternetEvents(function(name)
          print("internet", name)
          sdk.net.deregisterInternetEvents(h)
        end)
        _, d = sdk.device.registerNotification(function(name)
          print("device", name)
          sdk.device.deregisterNotification(d)
        end)
        sim.emit("device", { device_name = "eth2" }, 0)
        uv.run()
      end, package.cpath)
      t:join()
    ]], nil, 60)
    assert.equal(0, rc, err)
    assert.equal("internet\tconnecting\ndevice\teth2\n", out)
  end)

  it("keeps its wake-up to itself when uv.walk closes every handle", function()
    local rc, out, err = loop.spawn([[
      local uv = require "luv"
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local d, n, k
      _, d = sdk.device.registerNotification(function(name) print("device", name) end)
      n = sdk.net.registerInternetEvents(function() end)
      _, k = sdk.kvpairStartEvents("walk", function(t)
        print("kv", t.value)
        sdk.device.deregisterNotification(d)
        sdk.net.deregisterInternetEvents(n)
        sdk.kvpairStopEvents(k)
      end)
      local seen = 0
      uv.walk(function(h)
        seen = seen + 1
        assert(tostring(h))
        if not h:is_closing() then h:close() end
      end)
      print("walked", seen > 0)
      sim.emit("device", { device_name = "eth7" }, 0)
      sim.emit("kvpair", "walk", "k", "v")
    ]], nil, 60)
    assert.equal(0, rc, err)
    assert.equal("walked\ttrue\ndevice\teth7\nkv\tv\n", out)
  end)
end)

describe("teardown", function()
  local endings = {
    { "when the anchor is collected", [[
        sdk.gcdummy = nil
        collectgarbage() collectgarbage()
        d, n, k = nil, nil, nil
        collectgarbage() collectgarbage()
        print("done")
      ]] },
    { "when the state closes", [[
        print("done")
        io.stdout:flush()
        os.exit(0, true)
      ]] },
  }
  for _, e in ipairs(endings) do
    it("withdraws every registration and waits for requests, then de-initialises last, " .. e[1], function()
      local rc, lines, out, err = helpers.journal_of([[
        local sdk = require "sdkbind"
        local function never() print("never") end
        _, d = sdk.device.registerNotification(never)
        n = sdk.net.registerInternetEvents(never)
        _, k = sdk.kvpairStartEvents("td", never)
        for i = 1, 16 do sdk.net.interfaceSetEnabled("eth0", true, never) end
      ]] .. e[2], nil, 60)
      assert.equal(0, rc, err)
      assert.equal("done\n", out)
      assert.equal("qm_deinit", lines[#lines])
      local before = {}
      for i = 1, #lines - 1 do before[lines[i]:match("^%S+")] = true end
      assert.truthy(before.qm_device_deregister_notification, table.concat(lines, "\n"))
      assert.truthy(before.qm_net_deregister_internet_events, table.concat(lines, "\n"))
      assert.truthy(before.qm_prov_kvpair_deregister_update_callback, table.concat(lines, "\n"))
    end)
  end
end)

describe("after teardown", function()
  it("every function of the module, kept in a local, raises before any SDK call", function()
    local rc, lines, out, err = helpers.journal_of([[
      local sdk = require "sdkbind"
      local fns = {}
      for k, v in pairs(sdk) do
        if type(v) == "function" then
          fns[#fns + 1] = { k, v }
        elseif type(v) == "table" then
          for k2, f in pairs(v) do fns[#fns + 1] = { k .. "." .. k2, f } end
        end
      end
      local _, d = sdk.device.registerNotification(function() end)
      local _, k = sdk.kvpairStartEvents("closed", function() end)
      local u = sdk.net.registerInternetEvents(function() end)
      sdk.gcdummy = nil
      collectgarbage() collectgarbage()
      local function cb() print("called back") end
      -- plain, worker forms (a function last) and handles
      local argsets = { {}, { "wwan0", cb }, { "eth0", true, cb }, { "wwan0" }, { d }, { k }, { u } }
      local wrong = {}
      for _, f in ipairs(fns) do
        for _, a in ipairs(argsets) do
          local ok, e = pcall(f[2], unpack(a, 1, 3))
          if ok or e ~= "sdkbind is closed" then wrong[#wrong + 1] = f[1] .. ": " .. tostring(e) end
        end
      end
      print(#fns, #wrong)
      io.stderr:write(table.concat(wrong, "\n"))
    ]], nil, 60)
    assert.equal(0, rc, err)
    assert.equal("90\t0\n", out, err)
    assert.equal("qm_deinit", lines[#lines], table.concat(lines, "\n"))
  end)
end)
