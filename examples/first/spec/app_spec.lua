-- examples/first/spec/app_spec.lua: run with gwtest examples/first/spec
local sdk = require "sdkbind"
local sim = require "ririv_sim"          -- the simulated gateway's control interface
local loop = require "gwtest.loop"
local first = require "app"             -- gwtest put examples/first on the Lua path

describe("the first application", function()
  before_each(sim.reset)

  it("answers a question set by provisioning", function()
    local app = first.start()
    sim.emit("kvpair", "app", "question", "2+2?")   -- a change made elsewhere
    assert.truthy(loop.run_until(function()
      local _, answer = sdk.kvpairGet("app", "answer")
      return answer == "you asked: 2+2?"
    end, 5000))
    sdk.kvpairStopEvents(app.listener)
  end)

  it("stops listening when told", function()
    local app = first.start()
    sim.emit("kvpair", "app", "stop", "now")
    assert.truthy(loop.run_until(function() return app.stopped end, 5000))
  end)
end)
