-- The GPS example follows the simulated receiver's fixes and ends by itself.
local loop = require "loop"

describe("examples/gps_track.lua", function()
  it("prints a line per fix from the checked sentences and ends by itself", function()
    local rc, out, err = loop.run_script("examples/gps_track.lua", { GPS_TIME_SCALE = "50" }, 60)
    assert.equal(0, rc, err)
    assert.equal("", err)
    local lines = {}
    for line in out:gmatch("[^\n]+") do lines[#lines + 1] = line end
    assert.equal(7, #lines, out)
    assert.equal("GPS receiver on, one fix every 1 s", lines[1])
    local want = { { "59.32420", "18.07040" }, { "59.32428", "18.07055" }, { "59.32436", "18.07070" },
      { "59.32444", "18.07055" }, { "59.32452", "18.07040" } }
    local last
    for i, w in ipairs(want) do
      local s = lines[i + 1]
      local h, m, sec, lat, lon = s:match("^%d%d%d%d%-%d%d%-%d%d (%d%d):(%d%d):(%d%d) UTC%s+(%S+)%s+(%S+)%s+[%d.]+ m%s+[%d.]+ km/h%s+[%d.]+ deg%s+8 sats$")
      assert.truthy(h, s)
      assert.same(w, { lat, lon })
      local t = h * 3600 + m * 60 + sec
      if last then assert.equal(1, (t - last) % 86400, "one second apart") end
      last = t
    end
    assert.equal("5 fixes, done", lines[7])
  end)
end)
