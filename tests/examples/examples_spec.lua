-- The example applications must run on the simulated gateway and end by themselves.
local loop = require "loop"

describe("examples", function()
  it("demo shows the gateway and follows the WAN connection to the end", function()
    local rc, out, err = loop.run_script("examples/demo.lua")
    assert.equal(0, rc, err)
    assert.equal("", err)
    for _, want in ipairs {
      "serial number: GW7200%-2611%-004817", "firmware%s+5%.3%.0.-%(active%)", "EAGAIN=11",
      "eth1%s+network%s+slot1", 'provisioning update: demo/greeting = "hello from the gateway"',
      "sms: 1 part%(s%) to %+46708251358, coding 2: Grüße vom Gateway, 20 °C",
      "internet: connecting\ninternet: connected\nuplink wwan0", "internet: disconnected\ndone\n$",
    } do
      assert.truthy(out:find(want), "missing " .. want .. " in:\n" .. out)
    end
  end)

  it("cellular shows identity, follows a SIM switch and gets its own two-part message back", function()
    local rc, out, err = loop.run_script("examples/cellular.lua", nil, 60)
    assert.equal(0, rc, err)
    assert.equal("", err)
    for _, want in ipairs {
      "modem wwan0\n  Imei         358471092145631\n", "PhoneNumber  %+46708251358",
      "registration: cs registered, ps registered", "network: Nordtel %(24007%), LTE, automatic",
      "switching to sim2\n.-registration of wwan0: roaming, HSPA, Skarvnet\n",
      "now on: Skarvnet %(24008%), HSPA, automatic, roaming",
      "back on: Nordtel", "sending 2 parts to %+46708251358",
      "part 1 of 2 from %+46708251358", "part 2 of 2 from %+46708251358",
      "received: Greetings from the gateway%. This message is long enough to need two parts, so the "
        .. "modem sends it as a concatenated message and the receiver puts the parts back together by "
        .. "their reference number and index%.\ndone\n$",
    } do
      assert.truthy(out:find(want), "missing " .. want .. " in:\n" .. out)
    end
  end)
end)
