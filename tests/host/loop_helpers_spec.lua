-- The spec helpers themselves: their timeouts count from the real time of the call.
local uv = require "luv"
local loop = require "loop"

describe("loop.run_until", function()
  it("counts its timeout from the call, also right after a stretch without a loop turn", function()
    -- a slow stretch longer than the timeout leaves the loop's cached clock behind
    local t0 = uv.hrtime()
    while uv.hrtime() - t0 < 1.5e9 do end
    local start = uv.hrtime()
    local ok = loop.run_until_ticking(function() return uv.hrtime() - start >= 0.1e9 end, 1000, 10)
    assert.is_true(ok)
  end)
end)
