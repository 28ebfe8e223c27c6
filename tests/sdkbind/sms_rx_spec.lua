-- SMS reception: the queue drained one message at a time, and its listener handles.
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local sms = sdk.sms

local pack, args_of, collect = helpers.pack, helpers.args_of, helpers.collect

local function count(name) return #sim.calls(name) end

local handles = {}
before_each(function() sim.reset() end)
after_each(function()
  for _, h in ipairs(handles) do sms.stopReceive(h) end
  handles = {}
  collect()
  loop.turn(2)
end)

-- A receiver that records what it hears.
local function receive(device)
  local heard = {}
  local err, h = sms.receive(device or "wwan0", function(d, pdu) heard[#heard + 1] = { d, pdu } end)
  assert.is_nil(err)
  handles[#handles + 1] = h
  return h, heard
end

describe("sms", function()
  it("holds exactly its nine functions", function()
    helpers.assert_functions(sms, 9, { "send", "receive", "stopReceive", "cdmaCreate", "pduCreate",
      "cdmaParse", "pduParse", "setSmsc", "getSmsc" })
  end)
end)

describe("sms.receive", function()
  it("delivers two messages reported before the loop runs in order, from one turn", function()
    local _, heard = receive()
    sim.emit("sms", "wwan0", "first")
    sim.emit("sms", "wwan0", "second\0with a zero")
    assert.same({}, heard)
    loop.run_until(function() return #heard > 0 end)
    assert.same({ { "wwan0", "first" }, { "wwan0", "second\0with a zero" } }, heard)
  end)

  it("delivers an empty message as an empty string, and a long one whole", function()
    local _, heard = receive()
    local long = string.rep("L", 70000)
    sim.emit("sms", "wwan0", "")
    sim.emit("sms", "wwan0", "", { null_pdu = true })
    sim.emit("sms", "wwan0", long)
    assert.truthy(loop.run_until(function() return #heard == 3 end))
    assert.same({ "wwan0", "" }, heard[1])
    assert.same({ "wwan0", "" }, heard[2])
    assert.equal(70000, #heard[3][2])
    assert.equal(long, heard[3][2])
  end)

  it("ignores what a faulty SDK might pass, and keeps the name to 32 characters", function()
    local _, heard = receive()
    sim.emit("sms", "wwan0", "neg", { length = -1 })
    sim.emit("sms", "wwan0", "nul", { null_pdu = true })
    sim.emit("sms", "wwan0", "ctx", { null_context = true })
    sim.emit("sms", "wwan0", "named", { name = string.rep("n", 200) })
    sim.emit("sms", "wwan0", "short", { length = 3 })
    assert.truthy(loop.run_until(function() return #heard == 2 end))
    loop.turn(2)
    assert.same({ { string.rep("n", 32), "named" }, { "wwan0", "sho" } }, heard)
  end)

  it("delivers messages appended during a drain in the same drain", function()
    local heard = {}
    local err, h = sms.receive("wwan0", function(_, pdu)
      heard[#heard + 1] = pdu
      if pdu == "a" then sim.emit("sms", "wwan0", "b") end
    end)
    assert.is_nil(err)
    handles[#handles + 1] = h
    sim.emit("sms", "wwan0", "a")
    assert.truthy(loop.run_until(function() return #heard > 0 end))
    assert.same({ "a", "b" }, heard)
  end)

  it("returns exactly true and the name when refused; the refused handle never deregisters", function()
    sim.fail("qm_sms_register_new_sms", 3)
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(sms.receive("wwan0", function() end)))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(sms.receive("wwan9", function() end)))
    collect()
    assert.equal(0, count("qm_sms_deregister_new_sms"))
    assert.same({ 0, 0 }, { sim.modem_listeners() })
  end)

  it("raises argument errors before any SDK call", function()
    local cases = {
      { function() sms.receive("wwan0") end, "#2 to 'receive' %(function expected, got no value%)" },
      { function() sms.receive(nil, function() end) end, "#1 to 'receive' %(string expected, got nil%)" },
      { function() sms.stopReceive({}) end, "#1 to 'stopReceive'" },
      { function() sms.stopReceive(io.stdout) end, "#1 to 'stopReceive'" },
    }
    for i, c in ipairs(cases) do
      sim.clear_calls()
      local ok, err = pcall(c[1])
      assert.is_false(ok, "case " .. i)
      assert.truthy(tostring(err):find(c[2]), "case " .. i .. ": " .. tostring(err))
      assert.same({}, sim.calls(), "case " .. i)
    end
  end)

  it("registers and deregisters a name longer than 32 characters whole", function()
    local long = string.rep("s", 45)
    sim.configure { modem = { device = long } }
    local h, heard = receive(long)
    sim.emit("sms", long, "hi")
    assert.truthy(loop.run_until(function() return #heard > 0 end))
    sms.stopReceive(h)
    assert.same({ { long } }, args_of("qm_sms_register_new_sms"))
    assert.same({ { long } }, args_of("qm_sms_deregister_new_sms"))
    assert.same({ 0, 0 }, { sim.modem_listeners() })
  end)

  it("stops once, after which no message is added; collecting it deregisters no more", function()
    local h, heard = receive()
    assert.same({ n = 0 }, pack(sms.stopReceive(h)))
    sms.stopReceive(h)
    assert.equal(1, count("qm_sms_deregister_new_sms"))
    sim.emit("sms", "wwan0", "late")
    loop.run_for(20)
    assert.same({}, heard)
    handles = {}
    h = nil
    collect()
    assert.equal(1, count("qm_sms_deregister_new_sms"))
  end)

  it("frees undelivered messages of a collected handle without calling Lua", function()
    local calls = 0
    local err, h = sms.receive("wwan0", function() calls = calls + 1 end, 42) -- the function, not 42
    assert.is_nil(err)
    sim.emit("sms", "wwan0", "one")
    sim.emit("sms", "wwan0", "two")
    h = nil
    collect()
    assert.equal(1, count("qm_sms_deregister_new_sms"))
    loop.run_for(20)
    assert.equal(0, calls)
    assert.same({ 0, 0 }, { sim.modem_listeners() })
  end)

  it("stays on valid memory when a handler stops, drops and collects its own handle", function()
    local heard = {}
    local h
    local err
    err, h = sms.receive("wwan0", function(_, pdu)
      heard[#heard + 1] = pdu
      sms.stopReceive(h)
      h = nil
      collect()
    end)
    assert.is_nil(err)
    for i = 1, 3 do sim.emit("sms", "wwan0", "m" .. i) end
    assert.truthy(loop.run_until(function() return #heard > 0 end))
    loop.run_for(20)
    assert.same({ "m1" }, heard)
  end)

  it("has a finaliser that ignores other values and runs once", function()
    local h = receive()
    local gc = getmetatable(h).__gc
    gc({})
    gc(newproxy(true))
    assert.equal(0, count("qm_sms_deregister_new_sms"))
    gc(h)
    gc(h)
    assert.equal(1, count("qm_sms_deregister_new_sms"))
    sms.stopReceive(h)
    assert.equal(1, count("qm_sms_deregister_new_sms"))
  end)

  -- A callback that started before the deregistration returned, held there (sim.stall)
  -- while the handle is stopped and collected, under the deregistration mode that keeps
  -- only the SDK's promise that no new call starts.
  it("drops the message of a callback still running when its handle goes", function()
    local heard = helpers.late_callback(function(fn) return select(2, sms.receive("wwan0", fn)) end,
      function() return sim.burst("sms", { threads = 1, count = 1 }) end, sms.stopReceive)
    assert.equal(0, heard)
  end)

  it("delivers what was queued at the stop with nothing else keeping the loop alive", function()
    local rc, out, err = loop.spawn([[
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local err, h = sdk.sms.receive("wwan0", function(d, pdu) print("heard " .. d .. " " .. pdu) end)
      sim.emit("sms", "wwan0", "one")
      sim.emit("sms", "wwan0", "two")
      sdk.sms.stopReceive(h)
      sim.emit("sms", "wwan0", "three")
      _G.keep = h
    ]], nil, 30)
    assert.equal(0, rc, err)
    assert.equal("heard wwan0 one\nheard wwan0 two\n", out)
  end)

  it("delivers the rest of what was queued when a handler stops its own receiver", function()
    local rc, out, err = loop.spawn([[
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local h
      _, h = sdk.sms.receive("wwan0", function(_, pdu)
        print("heard " .. pdu)
        sdk.sms.stopReceive(h)
      end)
      for i = 1, 3 do sim.emit("sms", "wwan0", "m" .. i) end
      _G.keep = h
    ]], nil, 30)
    assert.equal(0, rc, err)
    assert.equal("heard m1\nheard m2\nheard m3\n", out)
  end)

  it("releases the loop at a stop with nothing queued", function()
    local rc, out, err = loop.spawn([[
      local sdk = require "sdkbind"
      local err, h = sdk.sms.receive("wwan0", function() print("never") end)
      sdk.sms.stopReceive(h)
      _G.keep = h
      print("stopped")
    ]], nil, 30)
    assert.equal(0, rc, err)
    assert.equal("stopped\n", out)
  end)

  it("lets an error of the receive function reach the host's policy", function()
    local rc, out, err = loop.spawn([[
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      _G.err, _G.h = sdk.sms.receive("wwan0", function(d, pdu)
        print("heard " .. pdu)
        io.stdout:flush()
        error("receiver failed on " .. pdu)
      end)
      sim.emit("sms", "wwan0", "x")
    ]], { ASAN_OPTIONS = "detect_leaks=0" }, 30)
    assert.equal(1, rc)
    assert.equal("heard x\n", out)
    assert.truthy(err:find("Uncaught Error: [^\n]*receiver failed on x"), err)
  end)

  it("receives messages from four SDK threads exactly once, in order per thread", function()
    local threads, per = 4, 2500
    local last, n, bad = {}, 0, nil
    local err, h = sms.receive("wwan0", function(_, pdu)
      local t, seq = pdu:match("^(%d+):(%d+)$")
      t, seq = tonumber(t), tonumber(seq)
      if seq ~= (last[t] or -1) + 1 and not bad then
        bad = string.format("thread %d went from %s to %d", t, tostring(last[t]), seq)
      end
      last[t] = seq
      n = n + 1
    end)
    assert.is_nil(err)
    handles[#handles + 1] = h
    local b = sim.burst("sms", { threads = threads, count = per })
    assert.truthy(loop.run_until(function() return n >= threads * per end, 60000), "got " .. n)
    b:wait()
    loop.turn(3)
    assert.is_nil(bad)
    assert.equal(threads * per, n)
    for t = 0, threads - 1 do assert.equal(per - 1, last[t]) end
  end)
end)
