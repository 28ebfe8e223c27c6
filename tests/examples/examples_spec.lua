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
      -- the provisioning update arrives whenever its event does, also between these lines
      "internet: connecting\n.-internet: connected\n.-uplink wwan0", "internet: disconnected\ndone\n$",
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

-- The README's examples, each kept as a file: they run on the simulated gateway (and, for
-- the serial port, a pseudo-terminal) and end by themselves.
describe("README examples", function()
  local cases = {
    { "net_status.lua", "internet: connecting\ninternet: connected\nuplink wwan0.*internet: disconnected\ndone\n$" },
    { "kvpair_watch.lua", "^mode = auto\n$" },
    { "hal_serial.lua", "^reopen the port\n$" },
    -- the worker's answer about eth1 may come before, between or after the status lines
    { "net_events.lua", "internet disconnected\n.-internet connecting\n.-internet connected\nvia wwan0\n" },
    { "net_events.lua", "\neth1 disabled\n", whole_lines = true },
    { "errno.lua", "^no configuration %(ENOENT: [^\n]*%), errno 2\nAF_INET6=10 O_CREAT=64 SIGTERM=15\n$" },
    { "sms_codec.lua", "^1/1 to %+46708251358: Grüße aus dem Büro €5\n%d+ bytes of CDMA message\n$" },
    -- without SocketCAN, or without a can0, the example says why it cannot open the interface
    { "can_read.lua", "^cannot open can0: cannot create a CAN socket: [^\n]+\n$",
      or_else = "^cannot open can0: no interface 'can0': [^\n]+\n$" },
  }
  for _, c in ipairs(cases) do
    it(c[1] .. " prints " .. c[2], function()
      local rc, out, err = loop.run_script("examples/" .. c[1], nil, 30)
      assert.equal(0, rc, err)
      assert.equal("", err)
      -- a line that may come first is looked for among whole lines
      local text = c.whole_lines and "\n" .. out or out
      assert.truthy(text:find(c[2]) or (c.or_else and text:find(c.or_else)), out)
    end)
  end

  it("upgrade_quick.lua installs an image that mkimage.lua built, and refuses a damaged one", function()
    local payload, image = os.tmpname(), os.tmpname()
    local f = assert(io.open(payload, "wb"))
    f:write(string.rep("firmware", 5000))
    f:close()
    local function run(...)
      local cmd = loop.host_command()
      for _, a in ipairs { ... } do cmd = cmd .. (" %q"):format(a) end
      local p = io.popen(cmd .. " 2>&1; echo rc=$?")
      local out = p:read("*a")
      p:close()
      return out
    end
    assert.truthy(run("examples/mkimage.lua", "5.4.0", payload, image):find("\nrc=0\n$"))
    assert.equal("installed\nrc=0\n", run("examples/upgrade_quick.lua", image))
    -- one payload byte changed: the service's check of the CRC refuses it
    f = assert(io.open(image, "r+b"))
    f:seek("set", 100)
    f:write("X")
    f:close()
    assert.equal("refused: QM_STATUS_ERROR\nrc=0\n", run("examples/upgrade_quick.lua", image))
    os.remove(payload)
    os.remove(image)
  end)

  it("ui_status.lua serves its page and its echo until asked to quit", function()
    local rc, out, err = loop.spawn([[
      package.path = "tests/support/?.lua;" .. package.path
      local loop = require "loop"
      local sim = require "ririv_sim"
      dofile("examples/ui_status.lua")
      collectgarbage()   -- what the example holds stays served
      collectgarbage()
      for _, q in ipairs { { "/status", "", "get" }, { "/api/echo", '{"a":1}', "json" },
                           { "/api/echo", '"quit"', "json" } } do
        local r = sim.ui_request(q[1], q[2], 0, q[3])
        assert(loop.run_until(function() return r:done() end, 5000), q[1])
        print(q[1], r:answer())
      end
    ]], nil, 30)
    assert.equal(0, rc, err)
    local port = out:match('^ui_status: open http://127%.0%.0%.1:(%d+)/status; the JSON request "quit" to /api/echo or Ctrl%-C stops\n')
    assert.truthy(port, out)
    assert.equal('/status\t<!DOCTYPE html><p>All is well</p>\n/api/echo\t{"a":1}\n/api/echo\t"quit"\n',
      out:gsub("^[^\n]*\n", ""))
  end)

  -- modem.lua talks to the slave side of a pty, as to a serial port, whose modem lines the
  -- test interposer gives (carrier up); this harness answers as the modem on the master side.
  it("modem.lua asks the modem who it is and reports its lines", function()
    local harness = [[
      package.path = "tests/ttyport/?.lua;" .. package.path
      local tty = require "tty"
      local uv = require "luv"
      local ffi = require "ffi"
      local master = tty.openpty()
      local slave = ffi.string(ffi.C.ptsname(master))
      local open = uv.fs_open
      uv.fs_open = function(path, ...)
        local fd, msg, name = open(path, ...)
        if fd and path == slave then tty.lines.attach(fd, tty.CAR) end
        return fd, msg, name
      end
      local heard = ""
      local modem = uv.new_poll(master)
      modem:start("r", function()
        heard = heard .. (uv.fs_read(master, 4096) or "")
        if heard:find("ATI\r", 1, true) then
          tty.write(master, "GW7200 modem 1.0\r\nOK\r\n")
          modem:close()
        end
      end)
      arg = { [0] = "examples/modem.lua", slave }
      dofile("examples/modem.lua")
    ]]
    -- in a cross build the interposer is a target library: the emulator's wrapper preloads it
    local preload = loop.emulator and "GW_GUEST_PRELOAD" or "LD_PRELOAD"
    local env = { [preload] = loop.build_dir .. "/lib/libttyport_modemline.so" }
    if (os.getenv("GW_SANITIZE") or ""):find("address") then env.ASAN_OPTIONS = "verify_asan_link_order=0" end
    local rc, out, err = loop.spawn(harness, env, 30)
    assert.equal(0, rc, err)
    assert.truthy(out:find("carrier true, ring false\n", 1, true), out)
    assert.truthy(out:find("GW7200 modem 1.0\r\nOK\r\n", 1, true), out)
    assert.falsy(out:find("no answer", 1, true), out)
  end)

  -- The README's walk-through runs the first application exactly so.
  it("first/app.lua says where it runs, answers its own question and stops", function()
    local rc, out, err = loop.run_script("examples/first/app.lua", nil, 30)
    assert.equal(0, rc, err)
    assert.equal("running on GW7200-2611-004817\nanswered are you there?\nstopped\n", out)
  end)

  -- A pseudo-terminal has no modem lines: the example says so and talks without them.
  it("modem.lua talks to a port without modem lines and says it does not watch them", function()
    local rc, out, err = loop.spawn([[
      package.path = "tests/ttyport/?.lua;" .. package.path
      local tty = require "tty"
      local uv = require "luv"
      local ffi = require "ffi"
      local master = tty.openpty()
      local heard = ""
      local modem = uv.new_poll(master)
      modem:start("r", function()
        heard = heard .. (uv.fs_read(master, 4096) or "")
        if heard:find("ATI\r", 1, true) then
          tty.write(master, "GW7200 modem 1.0\r\nOK\r\n")
          modem:close()
        end
      end)
      arg = { [0] = "examples/modem.lua", ffi.string(ffi.C.ptsname(master)) }
      dofile("examples/modem.lua")
    ]], nil, 30)
    assert.equal(0, rc, err)
    assert.truthy(out:find("^no modem control lines %(error getting port settings: [^)]+%): not watching them\n"), out)
    assert.truthy(out:find("GW7200 modem 1.0\r\nOK\r\n", 1, true), out)
    assert.falsy(out:find("no answer", 1, true), out)
  end)
end)
