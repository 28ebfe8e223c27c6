local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local wwan = sdk.wwan

local pack, args_of, collect = helpers.pack, helpers.args_of, helpers.collect

local function count(name) return #sim.calls(name) end

-- Waits for a worker callback; returns what it was called with.
local function await(start)
  local got
  start(function(...) got = pack(...) end)
  assert.truthy(loop.run_until(function() return got end, 5000), "no callback")
  return got
end

-- True when fn is still reachable from the table of globals, where references live.
local function referenced(fn)
  for _, v in pairs(_G) do
    if v == fn then return true end
  end
  return false
end

local function luhn_ok(digits)
  local sum, alt = 0, false
  for i = #digits, 1, -1 do
    local d = tonumber(digits:sub(i, i))
    if alt then
      d = d * 2
      if d > 9 then d = d - 9 end
    end
    sum, alt = sum + d, not alt
  end
  return sum % 10 == 0
end

local handles = {}
before_each(function() sim.reset() end)
after_each(function()
  for _, h in ipairs(handles) do wwan.deregisterRegStateNotification(h) end
  handles = {}
  collect()
  loop.turn(2)
end)

-- A registration listener that records what it hears.
local function listen(device)
  local heard = {}
  local err, h = wwan.registerRegStateNotification(device or "wwan0", function(d, t)
    heard[#heard + 1] = { d, t }
  end)
  assert.is_nil(err)
  handles[#handles + 1] = h
  return h, heard
end

describe("wwan", function()
  it("holds exactly its nineteen functions", function()
    helpers.assert_functions(wwan, 19, {
      "getActivePrimaryDevice", "getImsi", "getIccid", "getMeid", "getImei", "getSerial",
      "getSignalStrength", "getPhoneNumber", "getMode", "registerRegStateNotification",
      "deregisterRegStateNotification", "getNwSelectionMode", "getRegState", "getAPN", "setAPN",
      "modemReboot", "currentSIM", "switchSIM", "getBSLocationInfo" })
  end)
end)

describe("wwan identity and status", function()
  it("gives identities that validate, consistent with the network", function()
    assert.same({ n = 2, nil, "wwan0" }, pack(wwan.getActivePrimaryDevice()))
    local _, imei = wwan.getImei("wwan0")
    local _, iccid = wwan.getIccid("wwan0")
    local _, imsi = wwan.getImsi("wwan0")
    local _, meid = wwan.getMeid("wwan0")
    local _, number = wwan.getPhoneNumber("wwan0")
    local _, serial = wwan.getSerial("wwan0")
    assert.truthy(imei:match("^%d+$") and #imei == 15 and luhn_ok(imei), imei)
    assert.truthy(iccid:match("^89%d+$") and #iccid >= 19 and luhn_ok(iccid), iccid)
    assert.truthy(meid:match("^%x+$") and #meid == 14, meid)
    assert.truthy(number:match("^%+%d+$"), number)
    assert.truthy(#serial > 0)
    local _, net = wwan.getNwSelectionMode("wwan0")
    assert.equal(15, #imsi)
    assert.equal(tostring(net.plmn), imsi:sub(1, 5))
  end)

  it("gives exactly the status result and values, from a table of cases", function()
    local cases = {
      -- call, fault (SDK function, status) or configuration, expected results
      { function() return wwan.getImei("wwan0") end, { "qm_wwan_get_imei", 2 },
        { n = 2, true, "QM_STATUS_RESOURCE_BUSY" } },
      { function() return wwan.getImsi("wwan0") end, { "qm_wwan_get_imsi", 1 },
        { n = 2, true, "QM_STATUS_ERROR" } },
      { function() return wwan.getIccid("wwan0") end, { "qm_wwan_get_iccid", 4 },
        { n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" } },
      { function() return wwan.getMeid("wwan0") end, { "qm_wwan_get_meid", 9 },
        { n = 2, true, "UNKNOWN_ERROR" } },
      { function() return wwan.getSerial("nope") end, nil, { n = 2, true, "QM_STATUS_INVALID_PARAMETER" } },
      { function() return wwan.getPhoneNumber("wwan0") end, { "qm_wwan_get_phone_number", 3 },
        { n = 2, true, "QM_STATUS_INVALID_PARAMETER" } },
      { function() return wwan.getActivePrimaryDevice() end, { "qm_wwan_get_active_primary_dev", 2 },
        { n = 2, true, "QM_STATUS_RESOURCE_BUSY" } },
      { function() return wwan.getMode("wwan0") end, nil, { n = 2, nil, "umts" } },
      { function() return wwan.getMode("wwan0") end, { mode = 0 }, { n = 2, nil, "cdma" } },
      { function() return wwan.getMode("wwan0") end, { mode = 2 }, { n = 2, nil, "unknown" } },
      { function() return wwan.getMode("wwan0") end, { mode = -1 }, { n = 2, nil, "unknown" } },
      { function() return wwan.getMode("wwan0") end, { "qm_wwan_get_mode", 2 },
        { n = 2, true, "QM_STATUS_RESOURCE_BUSY" } },
      { function() return wwan.getImei("wwan0") end, { imei = "490154203237518" },
        { n = 2, nil, "490154203237518" } },
      { function() return wwan.modemReboot() end, { "qm_wwan_modem_reboot", 1 },
        { n = 2, true, "QM_STATUS_ERROR" } },
      { function() return wwan.switchSIM("sim1") end, { "qm_wwan_set_sim_switch", 2 },
        { n = 2, true, "QM_STATUS_RESOURCE_BUSY" } },
    }
    for i, c in ipairs(cases) do
      sim.reset()
      if c[2] and c[2][1] then
        sim.fail(c[2][1], c[2][2])
      elseif c[2] then
        sim.configure { modem = c[2] }
      end
      assert.same(c[3], pack(c[1]()), "case " .. i)
    end
  end)

  it("hands every synchronous query the device name whole", function()
    local long = string.rep("m", 40)
    sim.configure { modem = { device = long } }
    for _, f in ipairs { "getImsi", "getIccid", "getMeid", "getImei", "getSerial", "getPhoneNumber", "getMode" } do
      local err = wwan[f](long)
      assert.is_nil(err, f)
    end
    assert.same({ { long } }, args_of("qm_wwan_get_imei"))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(wwan.getImei(long:sub(1, 32))))
  end)

  it("raises argument errors before any SDK call", function()
    local cases = {
      { function() wwan.getImei() end, "#1 to 'getImei' %(string expected, got no value%)" },
      { function() wwan.getMode({}) end, "#1 to 'getMode' %(string expected, got table%)" },
      { function() wwan.getSignalStrength("wwan0") end,
        "#2 to 'getSignalStrength' %(function expected, got no value%)" },
      { function() wwan.getSignalStrength(nil, function() end) end, "#1 to 'getSignalStrength'" },
      { function() wwan.getRegState(true) end, "#1 to 'getRegState'" },
      { function() wwan.getNwSelectionMode() end, "#1 to 'getNwSelectionMode'" },
      { function() wwan.getBSLocationInfo() end, "#1 to 'getBSLocationInfo'" },
      { function() wwan.switchSIM("sim3") end, "invalid option 'sim3'" },
      { function() wwan.switchSIM("SIM1") end, "invalid option 'SIM1'" },
      { function() wwan.switchSIM("sim2\0x") end, "invalid option 'sim2'" },
      { function() wwan.registerRegStateNotification("wwan0") end,
        "#2 to 'registerRegStateNotification' %(function expected, got no value%)" },
      { function() wwan.registerRegStateNotification(nil, function() end) end,
        "#1 to 'registerRegStateNotification'" },
      { function() wwan.deregisterRegStateNotification({}) end, "#1 to 'deregisterRegStateNotification'" },
      { function() wwan.getAPN() end, "#1 to 'getAPN'" },
    }
    for i, c in ipairs(cases) do
      sim.clear_calls()
      local ok, err = pcall(c[1])
      assert.is_false(ok, "case " .. i)
      assert.truthy(tostring(err):find(c[2]), "case " .. i .. ": " .. tostring(err))
      assert.same({}, sim.calls(), "case " .. i)
    end
  end)
end)

describe("wwan.getSignalStrength", function()
  it("calls back with exactly a nil and the table, signed bytes as negative numbers", function()
    sim.configure { modem = { rssi = 0xB5, ecio = 0xF6 } }
    local cb
    local results = pack(wwan.getSignalStrength("wwan0", function(...) cb = pack(...) end))
    assert.same({ n = 0 }, results)
    assert.is_nil(cb) -- the request runs on the pool, never inside the call
    assert.truthy(loop.run_until(function() return cb end))
    assert.same({ n = 2, nil, { rssi = -75, ecio = -10 } }, cb)
  end)

  it("gives true and the status name on failure, its reference released before the call", function()
    sim.fail("qm_wwan_signal_strength", 4)
    local fn_called, held
    local fn
    fn = function(...)
      fn_called = pack(...)
      held = referenced(fn)
    end
    wwan.getSignalStrength("wwan0", fn)
    assert.is_true(referenced(fn))
    assert.truthy(loop.run_until(function() return fn_called end))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, fn_called)
    assert.is_false(held)
    assert.is_false(referenced(fn))
    -- the optional forms alike
    held = nil
    fn_called = nil
    wwan.getRegState("wwan0", fn)
    assert.truthy(loop.run_until(function() return fn_called end))
    assert.is_false(held)
  end)

  it("copies a long device name whole and calls the checked function, not a later argument", function()
    local long = string.rep("q", 40)
    sim.configure { modem = { device = long } }
    local got = await(function(cb) wwan.getSignalStrength(long, cb, 42) end)
    assert.is_nil(got[1])
    assert.is_table(got[2])
    assert.same({ { long } }, args_of("qm_wwan_signal_strength"))
  end)

  it("varies while registered and reports no signal while searching", function()
    local seen = {}
    for _ = 1, 5 do
      local got = await(function(cb) wwan.getSignalStrength("wwan0", cb) end)
      assert.truthy(got[2].rssi < 0 and got[2].rssi > -113 and got[2].ecio <= 0)
      seen[got[2].rssi] = true
    end
    assert.truthy(next(seen, next(seen)), "the reading never changed")
    sim.configure { modem = { reg = { cs_state = "searching", ps_state = "searching" } } }
    local got = await(function(cb) wwan.getSignalStrength("wwan0", cb) end)
    assert.same({ rssi = -113, ecio = -31 }, got[2])
  end)
end)

describe("wwan registration, network and cell", function()
  it("names status codes and radio systems, from a table of cases", function()
    local cases = {
      { { cs_state = 4, ps_state = 7, system_type = 0x0410 }, "unknown", "unknown", "LTE" },
      { { cs_state = 0, ps_state = 1, system_type = 0x0011 }, "not_registered", "registered", "WCDMA" },
      { { cs_state = 2, ps_state = 3, system_type = 0x0001 }, "searching", "denied", "none" },
      { { cs_state = 5, ps_state = -1, system_type = 0x10000 }, "roaming", "unknown", "unknown" },
      { { cs_state = 1, ps_state = 1, system_type = 0x8400 }, "registered", "registered", "EVDO REV A" },
      { { cs_state = 1, ps_state = 1, system_type = 0x4000 }, "registered", "registered", "EVDO REL0" },
      { { cs_state = 1, ps_state = 1, system_type = 0x2000 }, "registered", "registered", "EVDO" },
      { { cs_state = 1, ps_state = 1, system_type = 0x1000 }, "registered", "registered", "CDMA" },
      { { cs_state = 1, ps_state = 1, system_type = 0x0200 }, "registered", "registered", "HSPA+" },
      { { cs_state = 1, ps_state = 1, system_type = 0x0810 }, "registered", "registered", "HSPA+" },
      { { cs_state = 1, ps_state = 1, system_type = 0x0040 }, "registered", "registered", "HSPA" },
      { { cs_state = 1, ps_state = 1, system_type = 0x000C }, "registered", "registered", "EDGE" },
      { { cs_state = 1, ps_state = 1, system_type = 0x0006 }, "registered", "registered", "GPRS" },
      { { cs_state = 1, ps_state = 1, system_type = 0x0002 }, "registered", "registered", "GSM" },
      { { cs_state = 1, ps_state = 1, system_type = 0 }, "registered", "registered", "unknown" },
    }
    for i, c in ipairs(cases) do
      c[1].network_name = "Op" .. i
      sim.configure { modem = { reg = c[1] } }
      assert.same({ n = 2, nil, { cs_state = c[2], ps_state = c[3], system_type = c[4], network_name = "Op" .. i } },
        pack(wwan.getRegState("wwan0")), "case " .. i)
    end
  end)

  it("runs each query as a worker request when given a function, with the same results", function()
    sim.configure { modem = { sim1 = { roaming = 2, lac = 7, tac = 8, cell_id = 9 } } }
    local cases = {
      { "getRegState", { cs_state = "roaming", ps_state = "roaming", system_type = "LTE", network_name = "Nordtel" } },
      { "getNwSelectionMode", { automatic = true, network_name = "Nordtel", plmn = 24007, system_type = "LTE",
        preferred = true, roaming = true, forbidden = false, home = true } },
      { "getBSLocationInfo", { lac = 7, tac = 8, cell_id = 9 } },
      { "getAPN", "online.nordtel" },
    }
    for _, c in ipairs(cases) do
      assert.same({ n = 2, nil, c[2] }, pack(wwan[c[1]]("wwan0")), c[1])
      assert.same({ n = 2, nil, c[2] }, pack(wwan[c[1]]("wwan0", nil)), c[1])
      assert.same({ n = 2, nil, c[2] }, await(function(cb) assert.same({ n = 0 }, pack(wwan[c[1]]("wwan0", cb))) end), c[1])
      assert.same({ n = 2, nil, c[2] }, await(function(cb) wwan[c[1]]("wwan0", cb, "extra") end), c[1])
    end
  end)

  it("gives the status result on failure, synchronously and to the callback", function()
    local cases = {
      { "getRegState", "qm_wwan_get_reg_state" },
      { "getNwSelectionMode", "qm_wwan_get_nw_selection_mode" },
      { "getBSLocationInfo", "qm_wwan_get_location_info" },
      { "getAPN", "qm_wwan_get_network_settings" },
    }
    for _, c in ipairs(cases) do
      sim.fail(c[2], 2)
      assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(wwan[c[1]]("wwan0")), c[1])
      assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, await(function(cb) wwan[c[1]]("wwan0", cb) end), c[1])
      sim.fail(c[2], nil)
    end
    -- no network while searching: the SDK's own refusal
    sim.configure { modem = { reg = { cs_state = 2, ps_state = 2 } } }
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, pack(wwan.getBSLocationInfo("wwan0")))
  end)

  it("reports manual selection and the network flags as booleans", function()
    sim.configure { modem = { automatic = false, sim1 = { preferred = 0, forbidden = 1, home = 255 } } }
    local _, n = wwan.getNwSelectionMode("wwan0")
    assert.same({ false, false, true, true }, { n.automatic, n.preferred, n.forbidden, n.home })
  end)

  it("reports an error raised by the function through the host as \"error cb\"", function()
    local rc, out, err = loop.spawn([[
      local sdk = require "sdkbind"
      sdk.wwan.getRegState("wwan0", function(e, t)
        io.stdout:write(tostring(e), " ", t.network_name, "\n")
        io.stdout:flush()
        error("registration handler failed")
      end)
    ]], { ASAN_OPTIONS = "detect_leaks=0" })
    assert.equal(1, rc)
    assert.equal("nil Nordtel\n", out)
    assert.truthy(err:find("error cb [^\n]*registration handler failed"), err)
  end)

  it("lets an error of the signal callback reach the host's policy", function()
    local rc, out, err = loop.spawn([[
      local sdk = require "sdkbind"
      sdk.wwan.getSignalStrength("wwan0", function(e, t)
        io.stdout:write(tostring(e), " ", type(t), "\n")
        io.stdout:flush()
        error("signal handler failed")
      end)
    ]], { ASAN_OPTIONS = "detect_leaks=0" })
    assert.equal(1, rc)
    assert.equal("nil table\n", out)
    assert.truthy(err:find("Uncaught Error: [^\n]*signal handler failed"), err)
  end)
end)

describe("wwan SIM selection", function()
  it("gives three results on success and two on failure, unknown indices named \"unknown\"", function()
    assert.same({ n = 3, nil, "sim1", "sim1" }, pack(wwan.currentSIM()))
    assert.same({ n = 3, nil, "sim1", "sim1" }, pack(wwan.currentSIM(nil)))
    assert.same({ n = 3, nil, "sim1", "sim1" }, await(function(cb) assert.same({ n = 0 }, pack(wwan.currentSIM(cb))) end))
    sim.configure { modem = { sim = 5, sim_in_use = -1 } }
    assert.same({ n = 3, nil, "unknown", "unknown" }, pack(wwan.currentSIM()))
    sim.configure { modem = { sim = 0, sim_in_use = 3 } }
    assert.same({ n = 3, nil, "auto", "unknown" }, pack(wwan.currentSIM()))
    sim.fail("qm_wwan_get_sim_switch", 1)
    assert.same({ n = 2, true, "QM_STATUS_ERROR" }, pack(wwan.currentSIM()))
    assert.same({ n = 2, true, "QM_STATUS_ERROR" }, await(function(cb) wwan.currentSIM(cb) end))
  end)

  it("switches with sim1 as the default, and the switch changes identity and registration", function()
    local _, heard = listen()
    assert.same({ n = 1 }, pack(wwan.switchSIM("sim2")))
    assert.same({ n = 3, nil, "sim2", "sim2" }, pack(wwan.currentSIM()))
    assert.truthy(loop.run_until(function()
      local last = heard[#heard]
      return last and last[2].cs_state == "roaming"
    end), "no roaming registration")
    assert.same({ "wwan0", { cs_state = "roaming", ps_state = "roaming", system_type = "HSPA", network_name = "Skarvnet" } },
      heard[#heard])
    local _, imsi = wwan.getImsi("wwan0")
    assert.equal("26201", imsi:sub(1, 5))
    local _, n = wwan.getNwSelectionMode("wwan0")
    assert.same({ "Skarvnet", true, false }, { n.network_name, n.roaming, n.home })
    local _, cell2 = wwan.getBSLocationInfo("wwan0")
    assert.same({ n = 1 }, pack(wwan.switchSIM()))
    assert.same({ n = 3, nil, "sim1", "sim1" }, pack(wwan.currentSIM()))
    assert.same({ { 2 }, { 1 } }, args_of("qm_wwan_set_sim_switch"))
    assert.truthy(loop.run_until(function()
      local last = heard[#heard]
      return last and last[2].cs_state == "registered"
    end))
    local _, cell1 = wwan.getBSLocationInfo("wwan0")
    assert.are_not.same(cell1, cell2)
    local _, imsi1 = wwan.getImsi("wwan0")
    assert.equal("24007", imsi1:sub(1, 5))
    assert.same({ n = 1 }, pack(wwan.switchSIM("auto")))
    assert.same({ n = 3, nil, "auto", "sim1" }, pack(wwan.currentSIM()))
  end)
end)

describe("wwan.modemReboot", function()
  it("drops the registration, keeps identity queries busy until it is back", function()
    -- relies on the calls below coming within the modem's down time: give it room where
    -- every call runs a collection, and wait past it
    if loop.gcstress then sim.configure { modem = { reboot_ms = 5000 } } end
    local _, heard = listen()
    assert.same({ n = 1 }, pack(wwan.modemReboot()))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(wwan.getImei("wwan0")))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(wwan.modemReboot()))
    local states = {}
    assert.truthy(loop.run_until(function()
      for i = #states + 1, #heard do states[#states + 1] = heard[i][2].cs_state end
      return states[#states] == "registered"
    end, 15000), "never registered again")
    -- every step seen at least once, in order
    local order = table.concat(states, " ")
    assert.truthy(order:find("not_registered.*searching.*registered$"), order)
    assert.same({ n = 2, nil, "358471092145631" }, pack(wwan.getImei("wwan0")))
  end)
end)

describe("wwan registration notifications", function()
  it("delivers the last of five changes made before the loop turns, in one call", function()
    local _, heard = listen()
    for i = 1, 5 do
      sim.emit("regstate", "wwan0", { cs_state = i % 6, ps_state = 1, system_type = 0x0400, network_name = "N" .. i })
    end
    assert.same({}, heard)
    assert.truthy(loop.run_until(function() return #heard > 0 end))
    loop.turn(3)
    assert.equal(1, #heard)
    assert.same({ "wwan0", { cs_state = "roaming", ps_state = "registered", system_type = "LTE", network_name = "N5" } },
      heard[1])
  end)

  it("never goes back to an older state of a thread while four threads report at once", function()
    local last, deliveries, bad, latest = {}, 0, nil, nil
    local _, h = wwan.registerRegStateNotification("wwan0", function(_, t)
      deliveries = deliveries + 1
      latest = t.network_name
      local th, seq = latest:match("^(%d+):(%d+)$")
      th, seq = tonumber(th), tonumber(seq)
      if th then
        if last[th] and seq < last[th] and not bad then
          bad = ("thread %d went back from %d to %d"):format(th, last[th], seq)
        end
        last[th] = seq
      end
    end)
    handles[#handles + 1] = h
    local threads, per_thread = 4, 5000
    -- paced over about a quarter of a second, so that deliveries overlap the reports
    local b = sim.burst("regstate", { threads = threads, count = per_thread, rate = per_thread * 4 })
    assert.truthy(loop.run_until_ticking(function() return b:done() end, 30000, 5))
    b:wait()
    sim.emit("regstate", "wwan0", { network_name = "the end" })
    assert.truthy(loop.run_until(function() return latest == "the end" end))
    assert.is_nil(bad)
    assert.truthy(deliveries > 1 and deliveries <= threads * per_thread + 1, deliveries)
  end)

  it("drops the state of a callback still running when its handle goes", function()
    local heard = helpers.late_callback(
      function(fn) return select(2, wwan.registerRegStateNotification("wwan0", fn)) end,
      function() return sim.burst("regstate", { threads = 1, count = 1 }) end,
      wwan.deregisterRegStateNotification)
    assert.equal(0, heard)
  end)

  it("passes raw codes through the names", function()
    local _, heard = listen()
    sim.emit("regstate", "wwan0", { cs_state = 7, ps_state = 4, system_type = 0x10000, network_name = string.rep("n", 64) })
    assert.truthy(loop.run_until(function() return #heard > 0 end))
    assert.same({ cs_state = "unknown", ps_state = "unknown", system_type = "unknown", network_name = string.rep("n", 64) },
      heard[1][2])
  end)

  it("returns exactly true and the name when refused, and the refused handle never deregisters", function()
    sim.fail("qm_wwan_register_reg_state_notification", 3)
    local fn = function() end
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(wwan.registerRegStateNotification("wwan0", fn)))
    collect()
    assert.equal(0, count("qm_wwan_deregister_reg_state_notification"))
    assert.is_false(referenced(fn))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(wwan.registerRegStateNotification("nope", fn)))
  end)

  it("deregisters once when stopped twice, and not again when collected", function()
    local h = listen()
    assert.same({ n = 0 }, pack(wwan.deregisterRegStateNotification(h)))
    wwan.deregisterRegStateNotification(h)
    assert.equal(1, count("qm_wwan_deregister_reg_state_notification"))
    handles = {}
    h = nil
    collect()
    assert.equal(1, count("qm_wwan_deregister_reg_state_notification"))
    assert.same({ 0, 0 }, { sim.modem_listeners() })
  end)

  it("registers and deregisters a name longer than 32 characters whole", function()
    local long = string.rep("r", 45)
    sim.configure { modem = { device = long } }
    local h, heard = listen(long)
    sim.emit("regstate", long, { cs_state = 1 })
    assert.truthy(loop.run_until(function() return #heard > 0 end))
    assert.equal(long, heard[1][1])
    wwan.deregisterRegStateNotification(h)
    assert.same({ { long } }, args_of("qm_wwan_register_reg_state_notification"))
    assert.same({ { long } }, args_of("qm_wwan_deregister_reg_state_notification"))
    assert.same({ 0, 0 }, { sim.modem_listeners() })
  end)

  it("deregisters a dropped handle when collected, after which nothing is called", function()
    local heard = 0
    local fn = function() heard = heard + 1 end
    local err, h = wwan.registerRegStateNotification("wwan0", fn, 42) -- the checked function, not 42
    assert.is_nil(err)
    sim.emit("regstate", "wwan0", { cs_state = 2 })
    assert.truthy(loop.run_until(function() return heard == 1 end))
    h = nil
    collect()
    assert.equal(1, count("qm_wwan_deregister_reg_state_notification"))
    assert.same({ 0, 0 }, { sim.modem_listeners() })
    assert.is_false(referenced(fn))
    sim.emit("regstate", "wwan0", { cs_state = 1 })
    loop.run_for(20)
    assert.equal(1, heard)
  end)

  it("has a finaliser that ignores other values and runs once", function()
    local h = listen()
    local gc = getmetatable(h).__gc
    gc({})
    gc(newproxy(true))
    gc(io.stdout)
    assert.equal(0, count("qm_wwan_deregister_reg_state_notification"))
    gc(h)
    gc(h)
    assert.equal(1, count("qm_wwan_deregister_reg_state_notification"))
    wwan.deregisterRegStateNotification(h) -- still a valid handle, now a no-op
    assert.equal(1, count("qm_wwan_deregister_reg_state_notification"))
  end)
end)

describe("wwan APN settings", function()
  local function set(t) return pack(wwan.setAPN("wwan0", t)) end
  local function last_set() local a = args_of("qm_wwan_set_network_settings"); return a[#a] and a[#a][2] end

  it("sends the record the table describes, from a table of cases", function()
    local cases = {
      { {}, { apn = "", usr = "", pwd = "", auth = 3 } },
      { { apn = "internet" }, { apn = "internet", usr = "", pwd = "", auth = 3 } },
      { { apn = "internet", auth = "none" }, { apn = "internet", usr = "", pwd = "", auth = 0 } },
      { { apn = "corp", usr = "bob", pwd = "s3cret", auth = "pap" }, { apn = "corp", usr = "bob", pwd = "s3cret", auth = 1 } },
      -- no apn: auth back to auto, whatever the table said
      { { auth = "chap", usr = "bob", pwd = "x" }, { apn = "", usr = "bob", pwd = "x", auth = 3 } },
      { { apn = 1e15, mtu = 1400, ["apn\0x"] = "other" }, { apn = "1e+15", usr = "", pwd = "", auth = 3 } },
      { { apn = 42, usr = 7, pwd = 8, auth = "auto" }, { apn = "42", usr = "7", pwd = "8", auth = 3 } },
      { { apn = string.rep("a", 100), usr = string.rep("u", 50), pwd = string.rep("p", 50), auth = "chap" },
        { apn = string.rep("a", 100), usr = string.rep("u", 50), pwd = string.rep("p", 50), auth = 2 } },
    }
    for i, c in ipairs(cases) do
      assert.same({ n = 1 }, set(c[1]), "case " .. i)
      assert.same(c[2], last_set(), "case " .. i)
      assert.same({ n = 2, nil, c[2].apn }, pack(wwan.getAPN("wwan0")), "case " .. i)
    end
  end)

  it("raises its messages before the SDK is called", function()
    local cases = {
      { "string", "setAPN must be a table" },
      { { apn = "x", auth = "pap", usr = "bob" }, "username or password can not be empty with pap/chap authentication" },
      { { apn = "x", auth = "chap", pwd = "pw" }, "username or password can not be empty with pap/chap authentication" },
      { { auth = "pap" }, "username or password can not be empty with pap/chap authentication" },
      { { "internet" }, "non string key in set APN table" },
      { { [1] = "a", ["1"] = "b", apn = "internet" }, "non string key in set APN table" },
      { { [true] = "x" }, "non string key in set APN table" },
      { { apn = {} }, "apn key must be a string" },
      { { usr = true }, "usr key must be a string" },
      { { pwd = function() end }, "pwd key must be a string" },
      { { auth = false }, "auth key must be a string" },
      { { auth = "PAP" }, "auth key: invalid option 'PAP'" },
      { { auth = "none\0x" }, "auth key: invalid option 'none'" },
      { { auth = 1 }, "auth key: invalid option '1'" },
      { { apn = string.rep("a", 101) }, "apn key is too long" },
      { { usr = string.rep("u", 51) }, "usr key is too long" },
      { { pwd = string.rep("p", 51) }, "pwd key is too long" },
      { { apn = "corp\0x" }, "apn key holds a NUL" },
      { { pwd = "a\0b", usr = "u", auth = "pap" }, "pwd key holds a NUL" },
    }
    for i, c in ipairs(cases) do
      sim.clear_calls()
      local ok, err = pcall(wwan.setAPN, "wwan0", c[1])
      assert.is_false(ok, "case " .. i)
      assert.truthy(tostring(err):find(c[2], 1, true), "case " .. i .. ": " .. tostring(err))
      assert.falsy(tostring(err):find("bad argument", 1, true), "case " .. i .. ": " .. tostring(err))
      assert.same({}, sim.calls(), "case " .. i)
    end
    local ok, err = pcall(function() wwan.setAPN(nil, {}) end)
    assert.is_false(ok)
    assert.truthy(err:find("#1 to 'setAPN'"), err)
  end)

  it("returns the SDK's status, and getAPN never gives the password", function()
    sim.fail("qm_wwan_set_network_settings", 4)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, set({ apn = "x" }))
    sim.fail("qm_wwan_set_network_settings", nil)
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(wwan.setAPN("nope", {})))
    set({ apn = "corp", usr = "bob", pwd = "hunter2", auth = "chap" })
    local all = { pack(wwan.getAPN("wwan0")), await(function(cb) wwan.getAPN("wwan0", cb) end) }
    for _, r in ipairs(all) do assert.same({ n = 2, nil, "corp" }, r) end
  end)

  it("traces each setting without the password, and the journal masks it", function()
    local rc, lines, out, err = helpers.journal_of([[
      local w = require("sdkbind").wwan
      w.setAPN("wwan0", { apn = "corp.example", usr = "bob", pwd = "hunter2", auth = "pap" })
      w.setAPN("wwan0", { apn = "open" })
      w.setAPN("wwan0", {})
      pcall(w.setAPN, "wwan0", { apn = "x", usr = string.rep("u", 51), pwd = "hunter2" })
    ]])
    assert.equal(0, rc, err)
    assert.equal("apn set : wwan0 -> corp.example bob 1\napn set : wwan0 -> open  3\napn set : wwan0 ->   3\n", out)
    local journal = table.concat(lines, "\n")
    assert.falsy(journal:find("hunter2", 1, true), journal)
    assert.truthy(journal:find('qm_wwan_set_network_settings "wwan0" {apn="corp.example",usr="bob",pwd="***",auth=1}', 1, true), journal)
  end)
end)
