local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local wlan = sdk.wlan

local pack, args_of = helpers.pack, helpers.args_of

-- Calls a worker form and turns the loop until its function has been called.
local function async(fn, ...)
  local got
  local args = pack(...)
  args[args.n + 1] = function(...) got = pack(...) end
  local r = pack(fn(unpack(args, 1, args.n + 1)))
  assert.same({ n = 0 }, r, "a worker form returns nothing")
  assert.is_nil(got, "called before the loop ran")
  assert.truthy(loop.run_until(function() return got end, 5000))
  return got
end

before_each(function() sim.reset() end)

describe("wlan sub-table", function()
  it("holds exactly its 7 functions", function()
    local names = { "getConnectedNetwork", "setSSID", "getSSID", "setChannel", "getChannel",
                    "setAuthParams", "getAuthParams" }
    helpers.assert_functions(wlan, 7, names)
  end)
end)

describe("number conversions", function()
  it("truncate the channel to 16 bits and the SSID flag to 8", function()
    local channels = { { 6.9, 6 }, { -1, 0 }, { 0 / 0, 0 }, { 0.5, 0 }, { 65536 + 11, 11 },
                       { 2 ^ 32, 65535 }, { 2 ^ 40, 65535 }, { "36", 36 }, { 11, 11 } }
    for _, c in ipairs(channels) do
      sim.clear_calls()
      wlan.setChannel("wlan0", c[1])
      assert.same({ { "wlan0", c[2] } }, args_of("qm_wlan_ap_set_channel"), tostring(c[1]))
    end
    local flags = { { 256, 0 }, { 1, 1 }, { 257.9, 1 }, { -3, 0 }, { 2 ^ 33, 255 }, { 200, 200 } }
    for _, c in ipairs(flags) do
      sim.clear_calls()
      wlan.setSSID("wlan0", "Yard", c[1])
      assert.same({ { "wlan0", "Yard", c[2] } }, args_of("qm_wlan_ap_set_ssid"), tostring(c[1]))
    end
  end)

  it("raise argument errors before any SDK call", function()
    local cases = {
      { function() wlan.setChannel("wlan0") end, "number expected, got no value" },
      { function() wlan.setChannel("wlan0", "six") end, "number expected, got string" },
      { function() wlan.setChannel(nil, 6) end, "string expected, got nil" },
      { function() wlan.setSSID("wlan0", "x") end, "number expected, got no value" },
      { function() wlan.setSSID("wlan0", nil, 1) end, "string expected, got nil" },
      { function() wlan.setSSID("wlan0", nil, 1, function() end) end, "string expected, got nil" },
      { function() wlan.getSSID() end, "string expected, got no value" },
      { function() wlan.getChannel({}) end, "string expected, got table" },
      { function() wlan.getConnectedNetwork() end, "string expected, got no value" },
      { function() wlan.getAuthParams(nil, function() end) end, "string expected, got nil" },
      { function() wlan.setAuthParams("wlan0", "open") end, "arg 2 must be of type table" },
      { function() wlan.setAuthParams("wlan0") end, "arg 2 must be of type table" },
      { function() wlan.setAuthParams("wlan0", { type = "WPA3" }) end, "invalid option 'WPA3'" },
      { function() wlan.setAuthParams("wlan0", { type = 3 }) end, "invalid option '3'" },
      { function() wlan.setAuthParams("wlan0", { type = "OPEN\0x" }) end, "invalid option 'OPEN'" },
      { function() wlan.setAuthParams("wlan0", { type = "WPA3" }, function() end) end,
        "invalid option 'WPA3'" },
    }
    for i, case in ipairs(cases) do
      sim.clear_calls()
      local ok, err = pcall(case[1])
      assert.is_false(ok, "case " .. i)
      assert.truthy(tostring(err):find(case[2], 1, true), "case " .. i .. ": " .. tostring(err))
      assert.same({}, sim.calls(), "case " .. i)
    end
    local ok, err = pcall(wlan.setAuthParams, "wlan0", "open")
    assert.is_false(ok)
    assert.equal("arg 2 must be of type table", err)
  end)
end)

describe("authentication", function()
  local function sent(t)
    sim.clear_calls()
    wlan.setAuthParams("wlan0", t)
    local a = args_of("qm_wlan_ap_set_auth_params")
    assert.equal(1, #a)
    return a[1][2]
  end

  it("walks the table for type and password only", function()
    assert.same({ type = 0, password = "" }, sent({}))
    local names = { "OPEN", "WEP", "WPA PSK", "WPA2 PSK", "WPA WPA2 PSK", "WPA ENT", "WPA2 ENT",
                    "WPA WPA2 ENT" }
    for i, name in ipairs(names) do assert.equal(i - 1, sent({ type = name }).type, name) end
    local seventy = string.rep("k", 70)
    assert.same({ type = 3, password = string.rep("k", 64) }, sent({ type = "WPA2 PSK", password = seventy }))
    assert.same({ type = 0, password = "12345678" }, sent({ password = 12345678 }))
    assert.same({ type = 0, password = "" },
      sent({ type = true, password = {}, Type = "WEP", PASSWORD = "x", [1] = "WEP", [2.5] = "p" }))
    -- keys are whole strings too: "type\0x" is some other key
    assert.same({ type = 0, password = "" }, sent({ ["type\0x"] = "WEP", ["password\0"] = "x" }))
    assert.same({ type = 2, password = "short" },
      sent(setmetatable({ type = "WPA PSK", password = "short" }, { __index = function() return "WEP" end })))
  end)

  it("sets what getAuthParams reads back, in both forms", function()
    assert.same({ n = 1 }, pack(wlan.setAuthParams("wlan0", { type = "WPA WPA2 PSK", password = "harbour-lights" })))
    assert.same({ n = 2, nil, { type = "WPA WPA2 PSK", password = "harbour-lights" } },
      pack(wlan.getAuthParams("wlan0")))
    assert.same({ n = 1 }, async(wlan.setAuthParams, "wlan0", { type = "WEP", password = "abcde" }))
    assert.same({ n = 2, nil, { type = "WEP", password = "abcde" } }, async(wlan.getAuthParams, "wlan0"))
    -- A key the access point refuses, and an interface that is not an access point.
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" },
      async(wlan.setAuthParams, "wlan0", { type = "WPA2 PSK", password = "short" }))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, async(wlan.getAuthParams, "eth0"))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(wlan.getAuthParams("eth0")))
  end)

  it("leaves out a type outside the list", function()
    sim.configure { wlan = { ap = { wlan0 = { ssid = "x", auth = { type = 8, password = "p" } } } } }
    assert.same({ n = 2, nil, { password = "p" } }, pack(wlan.getAuthParams("wlan0")))
    assert.same({ n = 2, nil, { password = "p" } }, async(wlan.getAuthParams, "wlan0"))
  end)

  it("never writes the password to the journal file", function()
    local rc, lines, _, err = helpers.journal_of([[
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local uv = require "luv"
      sdk.wlan.setAuthParams("wlan0", { type = "WPA2 PSK", password = "s3cret-harbour" })
      sdk.wlan.setAuthParams("wlan0", { type = "WPA2 PSK", password = "s3cret-worker" }, function() end)
      uv.run()
      -- in-process, tests may see it
      assert(sim.calls("qm_wlan_ap_set_auth_params")[1][2].password == "s3cret-harbour")
    ]])
    local text = table.concat(lines, "\n")
    assert.equal(0, rc, err)
    local _, calls = text:gsub("qm_wlan_ap_set_auth_params", "")
    assert.equal(2, calls, text)
    assert.is_nil(text:find("s3cret", 1, true), text)
    assert.truthy(text:find('qm_wlan_ap_set_auth_params "wlan0" {type=3,password="***"}', 1, true), text)
  end)
end)

describe("SSID", function()
  it("gives three values on success and two on failure, in both forms", function()
    assert.same({ n = 3, nil, "GW7200-4817", 1 }, pack(wlan.getSSID("wlan0")))
    assert.same({ n = 3, nil, "GW7200-4817", 1 }, async(wlan.getSSID, "wlan0"))
    sim.fail("qm_wlan_ap_get_ssid", 2, 2)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(wlan.getSSID("wlan0")))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, async(wlan.getSSID, "wlan0"))
    -- an access point with no SSID: the SDK gives none
    sim.configure { wlan = { ap = { wlan0 = { ssid = "", flag = 3 } } } }
    assert.same({ n = 3, nil, nil, 3 }, pack(wlan.getSSID("wlan0")))
    assert.same({ n = 3, nil, nil, 3 }, async(wlan.getSSID, "wlan0"))
  end)

  it("sets what getSSID reads back, in both forms", function()
    assert.same({ n = 1 }, pack(wlan.setSSID("wlan0", "Depot-Yard", 0)))
    assert.same({ n = 3, nil, "Depot-Yard", 0 }, pack(wlan.getSSID("wlan0")))
    assert.same({ n = 1 }, async(wlan.setSSID, "wlan0", "Depot-Gate", 2))
    assert.same({ n = 3, nil, "Depot-Gate", 2 }, pack(wlan.getSSID("wlan0")))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" },
      async(wlan.setSSID, "wlan0", string.rep("s", 33), 1))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(wlan.setSSID("wlan1", "x", 1)))
  end)

  it("completes several requests in flight, each exactly once", function()
    local count, results, order = {}, {}, {}
    local n = 20
    for i = 1, n do
      local function done(...)
        count[i] = (count[i] or 0) + 1
        results[i] = pack(...)
        order[#order + 1] = i
      end
      local k = i % 4
      if k == 0 then
        wlan.getSSID("wlan0", done)
      elseif k == 1 then
        wlan.setSSID(i % 8 == 1 and "nosuch" or "wlan0", "Net" .. i, i, done)
      elseif k == 2 then
        wlan.getAuthParams("wlan0", done)
      else
        wlan.setAuthParams("wlan0", { type = "OPEN" }, done)
      end
    end
    assert.truthy(loop.run_until(function() return #order >= n end, 10000))
    loop.turn(3)
    assert.equal(n, #order)
    for i = 1, n do
      assert.equal(1, count[i], "request " .. i)
      local k = i % 4
      if k == 0 then
        assert.equal(3, results[i].n)
        assert.is_string(results[i][2])
      elseif k == 1 then
        assert.same(i % 8 == 1 and { n = 2, true, "QM_STATUS_INVALID_PARAMETER" } or { n = 1 }, results[i])
      elseif k == 2 then
        assert.equal(2, results[i].n)
        assert.is_table(results[i][2])
      else
        assert.same({ n = 1 }, results[i])
      end
    end
  end)

  it("reports an error raised by the function through the host as \"error cb\"", function()
    local rc, out, err = loop.spawn([[
      local sdk = require "sdkbind"
      sdk.wlan.getSSID("wlan0", function(e, ssid, flag)
        io.stdout:write(tostring(e), " ", ssid, " ", flag, "\n")
        io.stdout:flush()
        error("ssid handler failed")
      end)
    ]])
    assert.equal(1, rc)
    assert.equal("nil GW7200-4817 1\n", out)
    assert.truthy(err:find("error cb [^\n]*ssid handler failed"), err)
  end)
end)

describe("channel and station", function()
  it("sets and reads the channel", function()
    assert.same({ n = 2, nil, 6 }, pack(wlan.getChannel("wlan0")))
    assert.same({ n = 1 }, pack(wlan.setChannel("wlan0", 11)))
    assert.same({ n = 2, nil, 11 }, pack(wlan.getChannel("wlan0")))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(wlan.setChannel("wlan0", 15)))
    sim.fail("qm_wlan_ap_get_channel", 1, 1)
    assert.same({ n = 2, true, "QM_STATUS_ERROR" }, pack(wlan.getChannel("wlan0")))
  end)

  it("reads the network the station is connected to", function()
    assert.same({ n = 2, nil, { ssid = "Depot-North", auth = "WPA WPA2 PSK", channel = 11, signal = 62 } },
      pack(wlan.getConnectedNetwork("wlan1")))
    local ssid36 = string.rep("S", 36)
    sim.configure { wlan = { stations = { wlan1 = { ssid = ssid36, auth = 8, channel = 65535, signal = 40000 } } } }
    assert.same({ n = 2, nil, { ssid = ssid36, channel = 65535, signal = 40000 } },
      pack(wlan.getConnectedNetwork("wlan1")))
    sim.configure { wlan = { stations = { wlan1 = false } } }
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, pack(wlan.getConnectedNetwork("wlan1")))
  end)
end)
