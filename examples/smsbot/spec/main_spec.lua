-- The bot's launcher, run in a fresh host as a user starts it.
local loop = require "gwtest.loop"

local here = debug.getinfo(1, "S").source:match("^@(.*)/spec/[^/]*$")

describe("smsbot's main.lua", function()
  it("says whom it answers and how to stop it, and answers them", function()
    local rc, out, err = loop.spawn(([[
      arg = { [0] = %q, "+4912345" }
      local bot = dofile(arg[0])
      local sim = require "ririv_sim"
      sim.deliver { from = "+4912345", text = "PING" }
      local uv = require "luv"
      local t = uv.new_timer()
      t:start(5, 5, function()
        if #sim.sms_outbox() > 0 then
          print("answered " .. sim.sms_outbox()[1].destination)
          t:close()
          bot.stop()
        end
      end)
    ]]):format(here .. "/main.lua"), nil, 60)
    assert.equal(0, rc, err)
    assert.equal("smsbot: answering +4912345 on wwan0; Ctrl-C stops\nanswered +4912345\n", out)
  end)
end)
