local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local pack, args_of, collect = helpers.pack, helpers.args_of, helpers.collect

local handles = {}
-- Starts a listener on ns that records the tables it hears.
local function listen(ns, heard)
  heard = heard or {}
  local err, h = sdk.kvpairStartEvents(ns, function(t) heard[#heard + 1] = t end)
  assert.is_nil(err)
  handles[#handles + 1] = h
  return h, heard
end

before_each(function() sim.reset() end)
after_each(function()
  for _, h in ipairs(handles) do sdk.kvpairStopEvents(h) end
  handles = {}
  collect()
  loop.turn(3)
end)

describe("kvpairSet, kvpairGet, kvpairDel, kvpairList", function()
  it("keep what is set, binary-safe, and list and delete keys", function()
    local bin = "a\0b\255"
    assert.same({ n = 1 }, pack(sdk.kvpairSet("app", "k1", bin)))
    assert.same({ n = 1 }, pack(sdk.kvpairSet("app", "k2", "")))
    assert.same({ n = 2, nil, bin }, pack(sdk.kvpairGet("app", "k1")))
    assert.same({ n = 2, nil, "" }, pack(sdk.kvpairGet("app", "k2")))
    assert.same({ n = 2, nil, { "k1", "k2" } }, pack(sdk.kvpairList("app")))
    assert.same({ n = 1 }, pack(sdk.kvpairDel("app", "k1")))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, pack(sdk.kvpairGet("app", "k1")))
    assert.same({ n = 2, nil, { "k2" } }, pack(sdk.kvpairList("app")))
    assert.same({ n = 2, nil, {} }, pack(sdk.kvpairList("nothing-here")))
  end)

  it("cut names at 64 bytes and values at 4096 without refusing them", function()
    local long_key = string.rep("k", 70)
    assert.is_nil(sdk.kvpairSet("app", long_key, string.rep("v", 5000)))
    local set = args_of("qm_prov_kvpair_set")[1][1]
    assert.equal(string.rep("k", 64), set.key)
    assert.equal(4096, set.len)
    local err, value = sdk.kvpairGet("app", long_key)
    assert.is_nil(err)
    assert.equal(string.rep("v", 4096), value)
    assert.same({ string.rep("k", 64) }, select(2, sdk.kvpairList("app")))
  end)

  it("return the status result on failure", function()
    for _, name in ipairs { "qm_prov_kvpair_get", "qm_prov_kvpair_set", "qm_prov_kvpair_del",
                            "qm_prov_kvpair_list" } do
      sim.fail(name, 2, 1)
    end
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(sdk.kvpairGet("a", "b")))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(sdk.kvpairSet("a", "b", "c")))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(sdk.kvpairDel("a", "b")))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(sdk.kvpairList("a")))
  end)

  it("raise argument errors before the SDK is called", function()
    for _, call in ipairs {
      function() sdk.kvpairGet("ns") end,
      function() sdk.kvpairSet("ns", "k") end,
      function() sdk.kvpairDel({}, "k") end,
      function() sdk.kvpairList() end,
    } do
      assert.is_false(pcall(call))
    end
    assert.same({}, sim.calls())
  end)
end)

describe("kvpair update events", function()
  it("raise for a non-string namespace, a non-function, and a namespace that cannot round-trip", function()
    local cases = {
      { 42, function() end, "string expected, got number" },
      { "ns", "fn", "function expected, got string" },
      { string.rep("n", 64), function() end, "namespace must be shorter than 64 bytes" },
      { "a\0b", function() end, "namespace holds a NUL" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(sdk.kvpairStartEvents, c[1], c[2])
      assert.is_false(ok)
      assert.truthy(err:find(c[3], 1, true), err)
      assert.truthy(err:find("#1", 1, true) or err:find("#2", 1, true), err)
    end
    assert.same({}, sim.calls())
  end)

  it("make one SDK registration per namespace and fan updates out in start order", function()
    local order = {}
    local _, h1 = sdk.kvpairStartEvents("app", function(t) order[#order + 1] = { 1, t } end)
    local _, h2 = sdk.kvpairStartEvents("app", function(t) order[#order + 1] = { 2, t } end)
    handles[#handles + 1] = h1
    handles[#handles + 1] = h2
    assert.same({ { "app" } }, args_of("qm_prov_kvpair_register_update_callback"))
    assert.equal("qmkvint.proc", getmetatable(h1).__name)
    sim.emit("kvpair", "app", "colour", "blue")
    assert.truthy(loop.run_until(function() return #order == 2 end, 2000))
    assert.same({ 1, 2 }, { order[1][1], order[2][1] })
    assert.same({ ns = "app", key = "colour", value = "blue" }, order[1][2])
    assert.same(order[1][2], order[2][2])
    assert.are_not.equal(order[1][2], order[2][2], "each listener has a table of its own")
  end)

  it("deliver five queued updates in arrival order from one wake-up", function()
    local _, heard = listen("q")
    for i = 1, 5 do sim.emit("kvpair", "q", "k", tostring(i)) end
    assert.same({}, heard)
    loop.turn(1)
    local values = {}
    for i, t in ipairs(heard) do values[i] = t.value end
    assert.same({ "1", "2", "3", "4", "5" }, values)
  end)

  it("carry names and values of every size whole, binary bytes included", function()
    local ns = string.rep("n", 63)
    local _, heard = listen(ns)
    local long_key = string.rep("k", 63)
    local cases = {
      { "k", "" },
      { "k", string.rep("v", 96) },  -- just fits beside the names in the node
      { "k", string.rep("v", 97) },  -- one byte more goes to a buffer
      { long_key, "a\0b" .. string.rep("x", 1021) },
      { long_key, string.rep("z", 4096) },
    }
    for _, c in ipairs(cases) do sim.emit("kvpair", ns, c[1], c[2]) end
    assert.truthy(loop.run_until(function() return #heard == #cases end, 2000))
    for i, c in ipairs(cases) do
      assert.same({ ns = ns, key = c[1], value = c[2] }, heard[i], "case " .. i)
    end
  end)

  it("report changes made by kvpairSet and kvpairDel, a deletion with an empty value", function()
    local _, heard = listen("cfg")
    sdk.kvpairSet("cfg", "mode", "auto")
    sdk.kvpairSet("other", "mode", "x")
    sdk.kvpairDel("cfg", "mode")
    assert.truthy(loop.run_until(function() return #heard == 2 end, 2000))
    loop.run_for(20)
    assert.same({ { ns = "cfg", key = "mode", value = "auto" },
                  { ns = "cfg", key = "mode", value = "" } }, heard)
  end)

  it("bring 10 000 queued updates to every listener, all and in order", function()
    local got = { {}, {}, {} }
    for i = 1, 3 do listen("bulk", got[i]) end
    local burst = sim.burst("kvpair", { ns = "bulk", threads = 1, count = 10000 })
    assert.truthy(loop.run_until(function()
      return #got[1] == 10000 and #got[2] == 10000 and #got[3] == 10000
    end, 20000))
    burst:wait()
    for i = 1, 3 do
      local bad
      for n, t in ipairs(got[i]) do
        if t.value ~= "0:" .. (n - 1) then bad = n break end
      end
      assert.is_nil(bad, "listener " .. i .. " out of order at " .. tostring(bad))
    end
  end)

  it("keep the registration until the last listener stops, then withdraw it once", function()
    local h1 = listen("ns1")
    local h2 = listen("ns1")
    sdk.kvpairStopEvents(h1)
    assert.same({}, args_of("qm_prov_kvpair_deregister_update_callback"))
    sdk.kvpairStopEvents(h2)
    sdk.kvpairStopEvents(h2)
    assert.same({ { "ns1" } }, args_of("qm_prov_kvpair_deregister_update_callback"))
    h1, h2 = nil, nil
    handles = {}
    collect()
    assert.equal(1, #sim.calls("qm_prov_kvpair_deregister_update_callback"))
    -- A third start sets everything up again.
    local _, heard = listen("ns1")
    assert.equal(2, #sim.calls("qm_prov_kvpair_register_update_callback"))
    sim.emit("kvpair", "ns1", "k", "again")
    assert.truthy(loop.run_until(function() return #heard == 1 end, 2000))
  end)

  it("deregister a listener that is collected without a stop", function()
    listen("gone")
    handles = {}
    collect()
    assert.same({ { "gone" } }, args_of("qm_prov_kvpair_deregister_update_callback"))
  end)

  it("return exactly true and the status name when refused, retry on a later start", function()
    sim.fail("qm_prov_kvpair_register_update_callback", 4, 1)
    local r = pack(sdk.kvpairStartEvents("ref", function() end))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, r)
    local _, heard = listen("ref")
    assert.equal(2, #sim.calls("qm_prov_kvpair_register_update_callback"))
    collect() -- the refused handle unlinks itself and makes no SDK call
    assert.same({}, args_of("qm_prov_kvpair_deregister_update_callback"))
    sim.emit("kvpair", "ref", "k", "v")
    assert.truthy(loop.run_until(function() return #heard == 1 end, 2000))
    sim.fail("qm_prov_kvpair_register_update_callback", 4, 1)
    assert.is_true((sdk.kvpairStartEvents("lonely", function() end)))
    collect()
    assert.same({}, args_of("qm_prov_kvpair_deregister_update_callback"))
  end)

  it("unlink a refused listener at once: it hears no later update of its namespace", function()
    local refused = 0
    sim.fail("qm_prov_kvpair_register_update_callback", 1, 1)
    assert.is_true((sdk.kvpairStartEvents("again", function() refused = refused + 1 end)))
    local _, heard = listen("again")
    sim.emit("kvpair", "again", "k", "v")
    assert.truthy(loop.run_until(function() return #heard == 1 end, 2000))
    loop.turn(3)
    assert.equal(0, refused)
  end)

  it("drop updates still queued for a namespace whose last listener stopped", function()
    local h, heard = listen("drop")
    local _, other = listen("keep")
    sim.emit("kvpair", "drop", "k", "old")
    sim.emit("kvpair", "keep", "k", "kept")
    sdk.kvpairStopEvents(h)
    local _, later = listen("drop")
    assert.truthy(loop.run_until(function() return #other == 1 end, 2000))
    loop.turn(3)
    assert.same({}, heard)
    assert.same({}, later, "a listener started afterwards does not get the old update")
  end)

  it("drop the rest of a batch whose last listener stopped inside it, also when another starts", function()
    local log, fresh = {}, nil
    local _, h
    _, h = sdk.kvpairStartEvents("gone", function(t)
      log[#log + 1] = "gone:" .. t.value
      if t.value == "b" then
        sdk.kvpairStopEvents(h) -- the last listener: the queue closes under this delivery
        local _
        _, fresh = sdk.kvpairStartEvents("fresh", function(u) log[#log + 1] = "fresh:" .. u.value end)
        collect()
      end
    end)
    -- more than one block's worth, so that the batch spans blocks when it is dropped
    local value = string.rep("v", 4000)
    sim.emit("kvpair", "gone", "k", "a")
    sim.emit("kvpair", "gone", "k", "b")
    for _ = 1, 40 do sim.emit("kvpair", "gone", "k", value) end
    assert.truthy(loop.run_until(function() return #log == 2 end, 2000))
    sim.emit("kvpair", "fresh", "k", "c")
    assert.truthy(loop.run_until(function() return #log == 3 end, 2000))
    loop.turn(3)
    assert.same({ "gone:a", "gone:b", "fresh:c" }, log)
    sdk.kvpairStopEvents(fresh)
  end)

  it("stay on valid memory when listeners stop, collect and start listeners during a delivery", function()
    local log = {}
    local h2, h3, late
    local _, h1 = sdk.kvpairStartEvents("live", function(t)
      log[#log + 1] = "1:" .. t.value
      if t.value == "a" then
        sdk.kvpairStopEvents(h2) -- not yet called for this update: it is not
        h2 = nil
        collect()
        local _
        _, late = sdk.kvpairStartEvents("live", function(u) log[#log + 1] = "late:" .. u.value end)
      end
    end)
    _, h2 = sdk.kvpairStartEvents("live", function(t) log[#log + 1] = "2:" .. t.value end)
    _, h3 = sdk.kvpairStartEvents("live", function(t)
      log[#log + 1] = "3:" .. t.value
      if t.value == "c" then
        -- the whole namespace goes in the middle of a batch
        sdk.kvpairStopEvents(h1)
        sdk.kvpairStopEvents(h3)
        sdk.kvpairStopEvents(late)
        collect()
      end
    end)
    sim.emit("kvpair", "live", "k", "a")
    sim.emit("kvpair", "live", "k", "b")
    sim.emit("kvpair", "live", "k", "c")
    sim.emit("kvpair", "live", "k", "d")
    loop.turn(1)
    loop.run_for(20)
    assert.same({ "1:a", "3:a", "1:b", "3:b", "late:b", "1:c", "3:c" }, log)
    assert.equal(1, #sim.calls("qm_prov_kvpair_deregister_update_callback"))
  end)
end)

describe("kvpair events and the host", function()
  -- A fresh gwhost, stopped by timeout if its loop never ends.
  local function run(code, env) return loop.spawn(code, env, 30) end

  it("let the loop end once the last listener stops", function()
    local rc, out, err = run([[
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local uv = require "luv"
      local _, a, b
      -- Stopped from a timer started once the update is in, so that the order never
      -- depends on how long the process took to start.
      _, a = sdk.kvpairStartEvents("x", function(u)
        print("heard", u.value)
        local t = uv.new_timer()
        t:start(10, 0, function()
          t:close()
          sdk.kvpairStopEvents(a)
          sdk.kvpairStopEvents(b)
          print("stopped")
        end)
      end)
      _, b = sdk.kvpairStartEvents("y", function() end)
      sim.emit("kvpair", "x", "k", "1")
    ]])
    assert.equal(0, rc, err)
    assert.equal("heard\t1\nstopped\n", out)
  end)

  it("let the loop end after a refused start, without waiting for a collection", function()
    local rc, out, err = run([[
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      sim.fail("qm_prov_kvpair_register_update_callback", 1, 1)
      print(sdk.kvpairStartEvents("x", function() end))
    ]])
    assert.equal(0, rc, err)
    assert.equal("true\tQM_STATUS_ERROR\n", out)
  end)

  it("send a listener's error to the host's policy, after its update was freed", function()
    local rc, out, err = run([[
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      sdk.kvpairStartEvents("x", function(t)
        print("got", t.value)
        if t.value == "2" then error("listener failed on " .. t.value) end
      end)
      for i = 1, 3 do sim.emit("kvpair", "x", "k", tostring(i)) end
    ]], { ASAN_OPTIONS = "detect_leaks=0" })
    assert.equal(1, rc)
    assert.equal("got\t1\ngot\t2\n", out)
    assert.truthy(err:find("Uncaught Error: [^\n]*listener failed on 2"), err)
  end)

  it("withdraw registrations at teardown; a handle collected later makes no call", function()
    local rc, lines, out, err = helpers.journal_of([[
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local _, h = sdk.kvpairStartEvents("td", function() print("never") end)
      sim.emit("kvpair", "td", "k", "queued")
      sdk.gcdummy = nil
      collectgarbage() collectgarbage()
      print(pcall(sdk.kvpairStopEvents, h))
      h = nil
      collectgarbage()
      print("done")
    ]], nil, 30)
    assert.equal(0, rc, err)
    assert.equal("false\tsdkbind is closed\ndone\n", out)
    assert.same({ 'qm_init "luvitririv"', 'qm_prov_kvpair_register_update_callback "td"',
                  'qm_prov_kvpair_deregister_update_callback "td"', "qm_deinit" }, lines)
  end)
end)
