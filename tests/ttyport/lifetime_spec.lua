-- What libuv still holds of the module when the state closes, and luv's walk over its
-- handles. Each case runs in a fresh host, since the fault it guards against ends a process.
package.path = "tests/ttyport/?.lua;" .. package.path
local loop = require "loop"

local prelude = [[
  package.path = "tests/ttyport/?.lua;" .. package.path
  local tty = require "tty"
  local tp = require "ttyport"
  local uv = require "luv"
  local fd = tty.line_pty(0x20)
]]

describe("ttyport lifetime", function()
  it("lets the state close with a monitor running and a queued drain", function()
    local rc, out, err = loop.spawn(prelude .. [[
      m = tp.monitor(fd, "dte", function() end)
      tp.drainTX(fd, function() end)
      tp.sendBreak(fd, 0)
      io.stdout:write("closing\n")
      os.exit(0, true)
    ]], nil, 60)
    assert.equal(0, rc, err)
    assert.equal("closing\n", out)
  end)

  it("leaves its monitor handle to itself when uv.walk closes every handle", function()
    local rc, out, err = loop.spawn(prelude .. [[
      local heard = 0
      -- the host's own handles (its signal watchers) are there before the monitor
      local host = 0
      uv.walk(function() host = host + 1 end)
      m = tp.monitor(fd, "dte", function() heard = heard + 1 end)
      local seen = {}
      uv.walk(function(h)
        seen[#seen + 1] = tostring(h)
        if not h:is_closing() then h:close() end
      end)
      print("walked", #seen - host)
      -- The monitor still reports, and stops as usual.
      local t = uv.new_timer()
      t:start(10, 10, function()
        if heard > 0 then
          t:close()
          m:stop()
          print("heard")
        end
      end)
    ]], nil, 60)
    assert.equal(0, rc, err)
    assert.equal("walked\t1\nheard\n", out)
  end)
end)
