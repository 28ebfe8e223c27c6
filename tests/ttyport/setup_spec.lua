-- Port setup on real pseudo-terminals: what setup writes is read back with tcgetattr.
package.path = "tests/ttyport/?.lua;" .. package.path
local bit = require "bit"
local tty = require "tty"
local tp = require "ttyport"

local band, bor = bit.band, bit.bor

local function has(word, bits) return band(word, bits) == bit.tobit(bits) end
local function none(word, bits) return band(word, bits) == 0 end

local base = { baud = 9600, databits = 8, parity = "none", stopbits = 1 }
local function opts(extra)
  local t = {}
  for k, v in pairs(base) do t[k] = v end
  for k, v in pairs(extra or {}) do t[k] = v end
  return t
end

local errmsg = tty.errmsg

-- qemu-user's termios translation knows no CMSPAR and no speed above 460800: an emulated run
-- checks those in what setup wrote (the interposer's copy) instead of reading them back.
local emulated = (os.getenv("GW_EMULATOR") or "") ~= ""
local function emulator_lacks(baud) return emulated and baud > 460800 end

local function same_termios(a, b)
  return a.iflag == b.iflag and a.oflag == b.oflag and a.cflag == b.cflag and a.lflag == b.lflag
    and a.vmin == b.vmin and a.vtime == b.vtime and a.speed == b.speed
end

describe("ttyport module", function()
  it("has exactly the twenty functions", function()
    local names = {
      "sendBreak", "flushRX", "flushTX", "flushTXRX", "drainTX", "getRI", "setRI", "getCTS",
      "setCTS", "getDCD", "setDCD", "getDSR", "setDSR", "getDTR", "setDTR", "getRTS",
      "setRTS", "setup", "monitor", "setlines",
    }
    local n = 0
    for k, v in pairs(tp) do
      n = n + 1
      assert.is_function(v, k)
    end
    assert.equals(20, n)
    for _, name in ipairs(names) do assert.is_function(tp[name], name) end
    assert.is_nil(getmetatable(tp))
    assert.is_nil(rawget(_G, "ttyport"))
  end)
end)

describe("setup", function()
  local fd
  before_each(function()
    fd = tty.line_pty()
    tty.set_cooked(fd)
  end)
  after_each(tty.close_all)

  it("puts the port in raw mode with reads that return at once", function()
    tp.setup(fd, opts { baud = 115200 })
    local t = tty.termios(fd)
    assert.is_true(none(t.lflag, bor(tty.ECHO, tty.ICANON, tty.ISIG)))
    assert.is_true(none(t.oflag, tty.OPOST))
    assert.is_true(none(t.iflag, bor(tty.ICRNL, tty.IXON)))
    assert.is_true(has(t.cflag, bor(tty.CLOCAL, tty.CREAD)))
    assert.are.same({ 0, 0 }, { t.vmin, t.vtime })
    assert.equals(0x1002, t.speed)
    assert.equals(0x1002, t.ispeed)
  end)

  it("accepts exactly the sixteen listed speeds", function()
    local speeds = {
      [0] = 0, [110] = 3, [150] = 5, [300] = 7, [600] = 8, [1200] = 9, [2400] = 11,
      [4800] = 12, [9600] = 13, [19200] = 14, [38400] = 15, [57600] = 0x1001,
      [115200] = 0x1002, [230400] = 0x1003, [460800] = 0x1004, [921600] = 0x1007,
    }
    local accepted = 0
    for baud, code in pairs(speeds) do
      tp.setup(fd, opts { baud = baud })
      local t = emulator_lacks(baud) and tty.written(fd) or tty.termios(fd)
      assert.equals(code, t.speed, "baud " .. baud)
      accepted = accepted + 1
    end
    assert.equals(16, accepted)
    tp.setup(fd, opts { baud = 2400 })
    for _, baud in ipairs { 50, 75, 134, 200, 1800, 1000000, 1152000, 4000000, 1, -9600, 9601 } do
      assert.equals("invalid baud rate", errmsg(tp.setup, fd, opts { baud = baud }), "baud " .. baud)
      assert.equals(11, tty.termios(fd).speed)
    end
  end)

  if emulated then
    pending("reading back 921600 baud and CMSPAR from the port: qemu-user drops them "
      .. "(what setup wrote is checked instead)")
  end

  it("reads baud by the integer rule", function()
    tp.setup(fd, opts { baud = "19200" })
    assert.equals(14, tty.termios(fd).speed)
    tp.setup(fd, opts { baud = 9600.5 }) -- not an exact integer: reads as 0, hang up
    assert.equals(0, tty.termios(fd).speed)
    tp.setup(fd, opts { baud = 2 ^ 40 + 9600 })
    assert.equals(0, tty.termios(fd).speed)
  end)

  -- The pty driver forces CS8 and clears PARENB whatever is written, so those two are
  -- checked in what setup passed to tcsetattr; every other bit is read back from the port.
  it("sets word size, parity, stop bits and flow control", function()
    local cases = {
      { { databits = 5 }, written = { set = tty.CS5, clear = tty.CSIZE } },
      { { databits = 6 }, written = { set = tty.CS6, clear = bit.bxor(tty.CSIZE, tty.CS6) } },
      { { databits = 7 }, written = { set = tty.CS7, clear = bit.bxor(tty.CSIZE, tty.CS7) } },
      { { databits = 8 }, written = { set = tty.CS8 } },
      { { databits = "7" }, written = { set = tty.CS7, clear = bit.bxor(tty.CSIZE, tty.CS7) } },
      { { parity = "odd" }, written = { set = tty.PARENB }, set = tty.PARODD, clear = tty.CMSPAR },
      { { parity = "Odd" }, written = { set = tty.PARENB }, set = tty.PARODD, clear = tty.CMSPAR },
      { { parity = "o" }, written = { set = tty.PARENB }, set = tty.PARODD, clear = tty.CMSPAR },
      { { parity = "ox" }, written = { set = tty.PARENB }, set = tty.PARODD, clear = tty.CMSPAR },
      { { parity = "even" }, written = { set = tty.PARENB }, clear = bor(tty.PARODD, tty.CMSPAR) },
      { { parity = "E" }, written = { set = tty.PARENB }, clear = bor(tty.PARODD, tty.CMSPAR) },
      { { parity = "mark" }, written = { set = tty.PARENB }, set = bor(tty.PARODD, tty.CMSPAR) },
      { { parity = "Space" }, written = { set = tty.PARENB }, set = tty.CMSPAR, clear = tty.PARODD },
      { { parity = "N" }, written = { clear = tty.PARENB } },
      { { stopbits = 1 }, clear = tty.CSTOPB },
      { { stopbits = 2 }, set = tty.CSTOPB },
      { { flowcontrol = "cts" }, set = tty.CRTSCTS, iclear = bor(tty.IXON, tty.IXOFF) },
      { { flowcontrol = "xon" }, clear = tty.CRTSCTS, iset = bor(tty.IXON, tty.IXOFF) },
      { { flowcontrol = "none" }, clear = tty.CRTSCTS, iclear = bor(tty.IXON, tty.IXOFF) },
    }
    -- from two opposite starting points, so that every bit checked has to move
    local starts = {
      opts { databits = 5, parity = "mark", stopbits = 2, flowcontrol = "xon" },
      opts { databits = 8, parity = "space", stopbits = 1, flowcontrol = "cts" },
    }
    for _, c in ipairs(cases) do
      local label = ""
      for k, v in pairs(c[1]) do label = label .. k .. "=" .. tostring(v) end
      for _, start in ipairs(starts) do
        tp.setup(fd, start)
        tp.setup(fd, opts(c[1]))
        local t, w = tty.termios(fd), tty.written(fd)
        if emulated then
          t.cflag = bor(band(t.cflag, bit.bnot(tty.CMSPAR)), band(w.cflag, tty.CMSPAR))
        end
        assert.is_true(has(t.cflag, c.set or 0), label)
        assert.is_true(none(t.cflag, c.clear or 0), label)
        assert.is_true(has(t.iflag, c.iset or 0), label)
        assert.is_true(none(t.iflag, c.iclear or 0), label)
        if c.written then
          assert.is_true(has(w.cflag, c.written.set or 0), label)
          assert.is_true(none(w.cflag, c.written.clear or 0), label)
        end
      end
    end
  end)

  it("leaves flow control as raw mode left it when flowcontrol is not a string", function()
    tp.setup(fd, opts { flowcontrol = "cts" })
    for _, v in ipairs { true, {}, false } do
      tp.setup(fd, opts { flowcontrol = v })
      local t = tty.termios(fd)
      assert.is_true(has(t.cflag, tty.CRTSCTS))
      assert.is_true(none(t.iflag, tty.IXON))
    end
  end)

  it("sets and clears input flags after flow control", function()
    local all = { "IGNBRK", "BRKINT", "IGNPAR", "PARMRK", "INPCK", "IXON", "IXANY", "IXOFF" }
    local on = {}
    for _, k in ipairs(all) do on[k] = true end
    tp.setup(fd, opts { iflag = on })
    local mask = 0
    for _, k in ipairs(all) do mask = bor(mask, tty[k]) end
    assert.is_true(has(tty.termios(fd).iflag, mask))

    local cases = {
      { { IXON = 0 }, clear = tty.IXON },
      { { IXON = "0" }, set = tty.IXON }, -- a string is judged by Lua truth
      { { IXON = 0.5 }, clear = tty.IXON }, -- reads as 0
      { { IXON = 7 }, set = tty.IXON },
      { { IXON = false, IGNBRK = 1, PARMRK = "yes" }, clear = tty.IXON, set = bor(tty.IGNBRK, tty.PARMRK) },
      { { INPCK = true, IXANY = true }, set = bor(tty.INPCK, tty.IXANY) },
      { { IGNPAR = false, BRKINT = 0 }, clear = bor(tty.IGNPAR, tty.BRKINT) },
    }
    for i, c in ipairs(cases) do
      tp.setup(fd, opts { flowcontrol = c.set and "none" or "xon", iflag = c[1] })
      local t = tty.termios(fd)
      assert.is_true(has(t.iflag, c.set or 0), "case " .. i)
      assert.is_true(none(t.iflag, c.clear or 0), "case " .. i)
    end

    tp.setup(fd, opts { flowcontrol = "xon", iflag = { IXOFF = false } })
    local t = tty.termios(fd)
    assert.is_true(has(t.iflag, tty.IXON))
    assert.is_true(none(t.iflag, tty.IXOFF))
    -- an "iflag" that is not a table is ignored
    tp.setup(fd, opts { flowcontrol = "xon", iflag = "IXON" })
    assert.is_true(has(tty.termios(fd).iflag, bor(tty.IXON, tty.IXOFF)))
  end)

  it("raises every failure with its text and leaves the settings as they were", function()
    local notty = tty.pipe()
    local closed = tty.closed_fd()
    local cases = {
      { "x", opts(), "bad argument #1 to 'setup' (number expected, got string)" },
      { nil, opts(), "bad argument #1 to 'setup' (number expected, got nil)" },
      { -1, opts(), "bad argument #1 to 'setup' (port is closed)" },
      { -1, "x", "bad argument #1 to 'setup' (port is closed)" },
      { notty, opts(), "unable to get port settings : " .. tty.strerror(tty.ENOTTY) },
      { notty, "x", "unable to get port settings : " .. tty.strerror(tty.ENOTTY) },
      { closed, opts(), "unable to get port settings : " .. tty.strerror(tty.EBADF) },
      { fd, nil, "bad argument #2 to 'setup' (table expected, got nil)" },
      { fd, "x", "bad argument #2 to 'setup' (table expected, got string)" },
      { fd, opts { baud = false }, "bad argument #2 to 'setup' (baud must be a number)" },
      { fd, opts { baud = "fast" }, "bad argument #2 to 'setup' (baud must be a number)" },
      { fd, opts { baud = 134 }, "invalid baud rate" },
      { fd, opts { databits = false }, "bad argument #2 to 'setup' (databits must be a number)" },
      { fd, opts { databits = "eight" }, "bad argument #2 to 'setup' (databits must be a number)" },
      { fd, opts { databits = 9 }, "Invalid word size 9 specified." },
      { fd, opts { databits = 4 }, "Invalid word size 4 specified." },
      { fd, opts { databits = 7.5 }, "Invalid word size 0 specified." },
      { fd, opts { parity = false }, "bad argument #2 to 'setup' (parity must be a string)" },
      { fd, opts { parity = {} }, "bad argument #2 to 'setup' (parity must be a string)" },
      { fd, opts { parity = "" }, "parity must be odd, even, mark, space or none ''" },
      { fd, opts { parity = "x" }, "Invalid parity 'x' specified." },
      { fd, opts { parity = "bogus" }, "Invalid parity 'bogus' specified." },
      { fd, opts { parity = 1 }, "Invalid parity '1' specified." },
      { fd, opts { stopbits = false }, "bad argument #2 to 'setup' (stopbits must be a number)" },
      { fd, opts { stopbits = 1.5 }, "Invalid number of stop bits 0 specified." },
      { fd, opts { stopbits = 3 }, "Invalid number of stop bits 3 specified." },
      { fd, opts { flowcontrol = "CTS" }, "Invalid value for flow control CTS." },
      { fd, opts { flowcontrol = 1 }, "Invalid value for flow control 1." },
      { fd, opts { flowcontrol = "none\0" }, "Invalid value for flow control none." },
    }
    -- the base options fail only where a case says so: leave one key out at a time too
    for _, key in ipairs { "baud", "databits", "parity", "stopbits" } do
      local o = opts()
      o[key] = nil
      local want = key == "parity" and "parity must be a string" or key .. " must be a number"
      cases[#cases + 1] = { fd, o, "bad argument #2 to 'setup' (" .. want .. ")" }
    end

    local before = tty.termios(fd)
    local writes = tty.lines.termios_writes(fd)
    for _, c in ipairs(cases) do
      local err = errmsg(function() tp.setup(c[1], c[2]) end)
      assert.equals(c[3], err)
    end
    assert.equals(writes, tty.lines.termios_writes(fd))
    assert.is_true(same_termios(before, tty.termios(fd)))

    -- a write the port refuses is reported with its reason
    tty.lines.fail(fd, tty.TCSETS, tty.EIO)
    assert.equals("error configuring serial port : " .. tty.strerror(tty.EIO),
      errmsg(function() tp.setup(fd, opts()) end))
    assert.is_true(same_termios(before, tty.termios(fd)))
  end)
end)
