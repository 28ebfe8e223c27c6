-- The SMS bot on the simulated gateway: messages come in through sim.deliver, answers go out
-- through sms.send and are read back from the simulated modem's outbox.
-- Run: gwtest examples/smsbot/spec
local sim = require "ririv_sim"
local sms = require("sdkbind").sms
local loop = require "gwtest.loop"
local smsbot = require "bot"

local OWNER, STRANGER = "+4917612345678", "+4915199999999"

-- The answers sent so far, as { to, text, part, parts }.
local function answers()
  local out = {}
  for _, m in ipairs(sim.sms_outbox()) do
    local failed, d = sms.pduParse(m.pdu)
    assert(not failed, d)
    out[#out + 1] = { to = m.destination, text = d.text, part = d.part_index, parts = d.part_count }
  end
  return out
end

describe("smsbot", function()
  local bot
  before_each(function()
    sim.reset()
    bot = smsbot.start { allowed = { OWNER } }
  end)
  after_each(function() bot.stop() end)

  it("ignores a stranger and answers the allowed number", function()
    sim.deliver { from = STRANGER, text = "STATUS" }
    sim.deliver { from = OWNER, text = "PING" }
    assert.truthy(loop.run_until(function() return #answers() >= 1 end, 5000))
    local a = answers()
    assert.equal(1, #a)
    assert.same({ to = OWNER, text = "PONG", part = 1, parts = 1 }, a[1])
  end)

  it("answers STATUS with the gateway's state, and each command in the order it came", function()
    sim.deliver { from = OWNER, text = "STATUS" }
    sim.deliver { from = OWNER, text = "ping" }
    sim.deliver { from = OWNER, text = "REBOOT" }
    assert.truthy(loop.run_until(function() return #answers() == 3 end, 5000))
    local a = answers()
    assert.equal("GW7200-2611-004817: firmware 5.3.0, registered on Nordtel (LTE)", a[1].text)
    assert.equal("PONG", a[2].text)
    assert.matches("^unknown command", a[3].text)
  end)

  it("sends a long answer in parts, in order, and hears a command sent in parts", function()
    sim.deliver { from = OWNER, text = "INTERFACES" .. (" "):rep(200), parts = { 2, 1 } }
    assert.truthy(loop.run_until(function()
      local a = answers()
      return #a > 0 and #a == a[1].parts
    end, 5000))
    local a, text = answers(), ""
    assert.truthy(#a > 1, "one part only")
    for i, p in ipairs(a) do
      assert.equal(i, p.part)
      assert.equal(OWNER, p.to)
      text = text .. p.text
    end
    assert.matches("^wwan0 %(wwan, wan%): 10%.64%.12%.7; eth0", text)
    assert.truthy(#text > 160)
  end)

  it("answers with the status when an SDK call fails, and goes on", function()
    sim.fail("qm_wwan_get_reg_state", "QM_STATUS_RESOURCE_BUSY", 1)
    sim.deliver { from = OWNER, text = "STATUS" }
    sim.deliver { from = OWNER, text = "PING" }
    assert.truthy(loop.run_until(function() return #answers() == 2 end, 5000))
    assert.matches("^error: .*QM_STATUS_RESOURCE_BUSY$", answers()[1].text)
    assert.equal("PONG", answers()[2].text)
  end)
end)
