-- The supervisor starts the upgrade demo again after the gateway's reset, and the second run
-- finds the firmware it installed active.
local loop = require "loop"
local uv = require "luv"

describe("supervisor example", function()
  local dir
  before_each(function()
    dir = os.tmpname()
    os.remove(dir)
    assert(os.execute(string.format("mkdir %q", dir)) == 0)
  end)
  after_each(function() os.execute(string.format("rm -rf %q", dir)) end)

  it("runs examples/upgrade_reboot.lua until its firmware is active", function()
    local gwhost = loop.gwhost:sub(1, 1) == "/" and loop.gwhost or uv.cwd() .. "/" .. loop.gwhost
    local host = (loop.emulator and loop.emulator .. " " or "") .. gwhost
    local p = assert(io.popen(string.format("cd %q && GWHOST=%q RIRIV_SIM_STATE= timeout 120 "
      .. "%q/examples/supervisor.sh %q/examples/upgrade_reboot.lua 9.9.8 2>&1; echo rc=$?",
      dir, host, uv.cwd(), uv.cwd())))
    local out = p:read("*a")
    p:close()
    assert.are.equal(table.concat({
      "running firmware 5.3.0 (backup slot: 5.2.7)", "installed 9.9.8, resetting",
      "supervisor: the gateway reset, starting " .. uv.cwd() .. "/examples/upgrade_reboot.lua again (restart 1)",
      "running firmware 9.9.8 (backup slot: 5.3.0)", "upgrade to 9.9.8 done", "rc=0", "" }, "\n"), out)
    local f = io.open(dir .. "/gateway.db")
    assert.is_not_nil(f, "no store in the working folder")
    f:close()
  end)

  it("ends with the application's own exit code, and gives up on endless resets", function()
    local app = dir .. "/app.lua"
    local f = assert(io.open(app, "w"))
    f:write([[
local sim, sdk = require "ririv_sim", require "sdkbind"
if arg[1] == "term" then
  -- Stopped by a signal while its timer would keep it running: gwhost ends with 143.
  local uv = require "luv"
  keep = uv.new_timer()
  keep:start(60000, 0, function() end)
  uv.kill(uv.os_getpid(), "sigterm")
  return
end
sim.configure { reset = "exit" }
sdk.resetSystem("loop")
]])
    f:close()
    local gwhost = loop.gwhost:sub(1, 1) == "/" and loop.gwhost or uv.cwd() .. "/" .. loop.gwhost
    local host = (loop.emulator and loop.emulator .. " " or "") .. gwhost
    local function sup(args, extra)
      local p = assert(io.popen(string.format("cd %q && GWHOST=%q %s timeout 120 %q/examples/supervisor.sh %q %s "
        .. ">/dev/null 2>%q/err; echo $?", dir, host, extra or "", uv.cwd(), app, args, dir)))
      local rc = tonumber(p:read("*a"))
      p:close()
      local e = io.open(dir .. "/err")
      local err = e:read("*a")
      e:close()
      return rc, err
    end
    assert.are.equal(143, (sup("term")))
    local rc, err = sup("", "MAX_RESTARTS=2")
    assert.are.equal(1, rc)
    assert.are.equal("supervisor: 3 restarts, giving up\n", err)
  end)
end)
