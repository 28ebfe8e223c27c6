-- SMS sending, the service centre, and messages round-tripped through the modem.
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local sms, wwan = sdk.sms, sdk.wwan

local pack, args_of, collect = helpers.pack, helpers.args_of, helpers.collect

local OWN = "+46708251358"

local function referenced(fn)
  for _, v in pairs(_G) do
    if v == fn then return true end
  end
  return false
end

-- Sends pdu and waits for the callback; returns what it was called with.
local function send(device, pdu)
  local got
  assert.same({ n = 0 }, pack(sms.send(device, pdu, function(...) got = pack(...) end)))
  assert.truthy(loop.run_until(function() return got end), "no callback")
  return got
end

before_each(function() sim.reset() end)
after_each(function()
  collect()
  loop.turn(2)
end)

describe("sms.send", function()
  it("calls back with a single nil on success, true and the name on failure", function()
    local pdu = sms.pduCreate("+4670000001", "hello")[1]
    assert.same({ n = 1 }, send("wwan0", pdu))
    sim.fail("qm_sms_send", 2, 1)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, send("wwan0", pdu))
    -- the SDK's own refusals: unknown device, and bytes that are no SMS-SUBMIT
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, send("wwan9", pdu))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, send("wwan0", "\0\1\2"))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, send("wwan0", pdu .. "x"))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, send("wwan0", ""))
    assert.same({ { "wwan0", #pdu, pdu } }, { args_of("qm_sms_send")[1] })
  end)

  it("keeps what it sent in the outbox", function()
    local a = sms.pduCreate("+4670000001", "to someone")[1]
    local b = sms.pduCreate("0701234567", "national")[1]
    send("wwan0", a)
    send("wwan0", b)
    local out = sim.sms_outbox()
    assert.same({
      { device = "wwan0", pdu = a, destination = "+4670000001", looped_back = false },
      { device = "wwan0", pdu = b, destination = "0701234567", looped_back = false },
    }, out)
  end)

  it("copies a long device name whole and calls the checked function, not a later argument", function()
    local long = string.rep("d", 40)
    sim.configure { modem = { device = long } }
    local pdu = sms.pduCreate("+4670000001", "x")[1]
    local got
    sms.send(long, pdu, function(...) got = pack(...) end, 42)
    assert.truthy(loop.run_until(function() return got end))
    assert.same({ n = 1 }, got)
    assert.equal(long, args_of("qm_sms_send")[1][1])
  end)

  it("releases its reference before the callback runs", function()
    local called, held = false, nil
    local fn
    fn = function()
      called = true
      held = referenced(fn)
    end
    sms.send("wwan0", sms.pduCreate("+4670000001", "x")[1], fn)
    assert.is_true(referenced(fn))
    assert.truthy(loop.run_until(function() return called end))
    assert.is_false(held)
    assert.is_false(referenced(fn))
  end)

  it("raises argument errors before any SDK call, a PDU beyond 65535 bytes included", function()
    local cases = {
      { function() sms.send("wwan0", "pdu") end, "#3 to 'send' %(function expected, got no value%)" },
      { function() sms.send("wwan0", nil, function() end) end, "#2 to 'send' %(string expected, got nil%)" },
      { function() sms.send(nil, "pdu", function() end) end, "#1 to 'send'" },
      { function() sms.send("wwan0", string.rep("x", 65536), function() end) end,
        "#2 to 'send' %(PDU longer than 65535 bytes%)" },
      { function() sms.send("wwan0", string.rep("x", 65536 + 20), function() end) end, "PDU longer than 65535 bytes" },
      { function() sms.getSmsc() end, "#1 to 'getSmsc'" },
      { function() sms.setSmsc("wwan0") end, "#2 to 'setSmsc' %(string expected, got no value%)" },
    }
    for i, c in ipairs(cases) do
      sim.clear_calls()
      local ok, err = pcall(c[1])
      assert.is_false(ok, "case " .. i)
      assert.truthy(tostring(err):find(c[2]), "case " .. i .. ": " .. tostring(err))
      assert.same({}, sim.calls(), "case " .. i)
    end
    loop.run_for(10)
    assert.same({}, sim.calls("qm_sms_send"))
  end)

  it("takes a PDU of exactly 65535 bytes to the SDK whole", function()
    local got = send("wwan0", string.rep("x", 65535))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, got)
    assert.equal(65535, args_of("qm_sms_send")[1][2])
    assert.equal(65535, #args_of("qm_sms_send")[1][3])
  end)

  it("lets an error of the callback reach the host's policy", function()
    local rc, out, err = loop.spawn([[
      local sdk = require "sdkbind"
      sdk.sms.send("wwan0", sdk.sms.pduCreate("+4670000001", "x")[1], function(...)
        print(select("#", ...), ...)
        io.stdout:flush()
        error("send handler failed")
      end)
    ]], { ASAN_OPTIONS = "detect_leaks=0" })
    assert.equal(1, rc)
    assert.equal("1\tnil\n", out)
    assert.truthy(err:find("Uncaught Error: [^\n]*send handler failed"), err)
  end)
end)

describe("sms service centre", function()
  it("reads and sets the centre, with the SDK's status", function()
    assert.same({ n = 2, nil, "+46708990000" }, pack(sms.getSmsc("wwan0")))
    assert.same({ n = 1 }, pack(sms.setSmsc("wwan0", "+4670111222")))
    assert.same({ n = 2, nil, "+4670111222" }, pack(sms.getSmsc("wwan0")))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(sms.setSmsc("wwan0", "not a number")))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(sms.getSmsc("wwan9")))
    sim.fail("qm_sms_get_smsc", 2)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(sms.getSmsc("wwan0")))
    assert.same({ { "wwan0", "+4670111222" }, { "wwan0", "not a number" } }, args_of("qm_sms_set_smsc"))
  end)
end)

describe("sms round trip through the modem", function()
  local function round_trip(text, opts)
    local heard = {}
    local err, h = sms.receive("wwan0", function(d, pdu) heard[#heard + 1] = { d, pdu } end)
    assert.is_nil(err)
    local _, own = wwan.getPhoneNumber("wwan0")
    local pdus = sms.pduCreate(own, text, opts)
    for _, p in ipairs(pdus) do assert.same({ n = 1 }, send("wwan0", p)) end
    assert.truthy(loop.run_until(function() return #heard == #pdus end), "got " .. #heard .. " of " .. #pdus)
    sms.stopReceive(h)
    local parts, whole = {}, {}
    for _, m in ipairs(heard) do
      assert.equal("wwan0", m[1])
      local perr, info = sms.pduParse(m[2])
      assert.is_nil(perr, info)
      parts[#parts + 1] = info
    end
    table.sort(parts, function(a, b) return a.part_index < b.part_index end)
    for i, p in ipairs(parts) do
      assert.equal(own, p.sender)
      assert.equal(0, p.mti)
      assert.equal(i, p.part_index)
      assert.equal(#pdus, p.part_count)
      assert.equal(parts[1].part_refno, p.part_refno)
      assert.truthy(p.date:match("^%d%d/%d%d/%d%d$") and p.time:match("^%d%d:%d%d:%d%d$"), p.date .. " " .. p.time)
      whole[i] = p.text
    end
    return table.concat(whole), parts, pdus
  end

  it("brings back GSM 7-bit, UCS2 and a three-part message, reassembled", function()
    local gsm = "Hello {world} [1] ~ €5"
    local text, parts = round_trip(gsm)
    assert.equal(gsm, text)
    assert.equal(0, parts[1].coding)

    local ucs = "Grüße 😀 из Москвы"
    text, parts = round_trip(ucs)
    assert.equal(ucs, text)
    assert.equal(2, parts[1].coding)

    local long = {}
    for i = 1, 40 do long[#long + 1] = string.format("line %02d;", i) end
    long = table.concat(long)
    local pdus
    text, parts, pdus = round_trip(long, { id = 77 })
    assert.equal(3, #pdus)
    assert.equal(long, text)
    assert.equal(77, parts[1].part_refno)
    assert.is_true(sim.sms_outbox()[#sim.sms_outbox()].looped_back)
  end)

  it("comes back from the number of the SIM in use, with the service centre set", function()
    sms.setSmsc("wwan0", "+4670555")
    local heard
    local _, h = sms.receive("wwan0", function(_, pdu) heard = pdu end)
    send("wwan0", sms.pduCreate(OWN, "hi")[1])
    assert.truthy(loop.run_until(function() return heard end))
    sms.stopReceive(h)
    local _, m = sms.pduParse(heard)
    assert.same({ OWN, "+4670555", "hi" }, { m.sender, m.service_center, m.text })
  end)
end)
