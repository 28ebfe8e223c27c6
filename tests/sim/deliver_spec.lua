-- sim.deliver: the simulated network hands the modem a message from any sender, built by
-- libsms; the project's codec reads back every part as the receive callback gets it.
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local sms = sdk.sms

-- The DCS octet of a PDU-mode SMS-DELIVER (centre field first).
local function dcs_of(pdu)
  local p = 2 + pdu:byte(1) + 1
  local digits = pdu:byte(p)
  return pdu:byte(p + 2 + math.floor((digits + 1) / 2) + 1)
end

describe("sim.deliver", function()
  local got, h
  before_each(function()
    sim.reset()
    got = {}
    local err
    err, h = sms.receive("wwan0", function(device, pdu) got[#got + 1] = { device, pdu } end)
    assert.is_nil(err)
  end)
  after_each(function()
    sms.stopReceive(h)
    loop.run_until(function() return true end, 100)
  end)

  local cases = {
    { "7-bit", { text = "STATUS" }, 0, 0x00, 1 },
    { "UCS2 when the text needs it", { text = "Grüße, Привет" }, 2, 0x08, 1 },
    { "UCS2 when asked", { text = "plain", coding = "ucs2" }, 2, 0x08, 1 },
    { "three parts", { text = ("0123456789"):rep(40) }, 0, 0x00, 3 },
    { "class 0", { text = "flash", class = 0 }, 0, 0x10, 1 },
  }
  for _, c in ipairs(cases) do
    it("delivers " .. c[1] .. " through the receive callbacks, decoded by pduParse", function()
      local opts = { from = "+4917612345678" }
      for k, v in pairs(c[2]) do opts[k] = v end
      local pdus = sim.deliver(opts)
      assert.equal(c[5], #pdus)
      assert.truthy(loop.run_until(function() return #got == c[5] end, 5000))
      local text = ""
      for i, g in ipairs(got) do
        assert.equal("wwan0", g[1])
        assert.equal(pdus[i], g[2])
        local err, m = sms.pduParse(g[2])
        assert.is_nil(err, m)
        assert.equal(0, m.mti)
        assert.equal("+4917612345678", m.sender)
        assert.equal("+46708990000", m.service_center)
        assert.equal(c[3], m.coding)
        assert.equal(c[4], dcs_of(g[2]))
        assert.same({ #pdus, i }, { m.part_count, m.part_index })
        -- the service centre's stamp is the simulated system time
        assert.equal(os.date("!%y/%m/%d", sim.clock()), m.date)
        text = text .. m.text
      end
      assert.equal(c[2].text, text)
    end)
  end

  it("delivers the parts named, in the order named", function()
    local pdus = sim.deliver { from = "+4917612345678", text = ("x"):rep(400), parts = { 3, 1 } }
    assert.equal(2, #pdus)
    assert.truthy(loop.run_until(function() return #got == 2 end, 5000))
    local idx = {}
    for _, g in ipairs(got) do idx[#idx + 1] = select(2, sms.pduParse(g[2])).part_index end
    assert.same({ 3, 1 }, idx)
  end)

  it("raises for what it cannot deliver, and delivers nothing", function()
    local bad = {
      { {}, "'from' is required" },
      { { from = "+49", text = 5 }, "'text' must be a string, not number" },
      { { from = "+49 170", text = "x" }, "invalid sender '+49 170'" },
      { { from = "+49", text = "\255" }, "text is not valid UTF-8" },
      { { from = "+49", text = ("x"):rep(153 * 256) }, "text too long" },
      { { from = "+49", text = "a\0b" }, "'text' holds a NUL" },
      { { from = "+49", text = "Привет", coding = "gsm7" }, "cannot go in the 7-bit alphabet" },
      { { from = "+49", text = "x", coding = "utf8" }, "'coding' must be" },
      { { from = "+49", text = "x", class = 1 }, "'class' must be 0" },
      { { from = "+49", text = "x", parts = { 2 } }, "parts[1] must be a part number from 1 to 1" },
      { { from = "+49", text = "x", device = "wwan9" }, "no modem 'wwan9'" },
    }
    for _, b in ipairs(bad) do
      local ok, err = pcall(sim.deliver, b[1])
      assert.is_false(ok)
      assert.truthy(tostring(err):find(b[2], 1, true), tostring(err))
    end
    assert.has_error(function() sim.deliver("STATUS") end)
    loop.run_for(50)
    assert.same({}, got)
  end)
end)
