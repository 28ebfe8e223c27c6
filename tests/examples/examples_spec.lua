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
end)
