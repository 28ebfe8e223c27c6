-- The line monitor. The pty's lines come from the preloaded interposer
-- (interposer/modemline.c), which also counts the monitor thread's reads, so that a spec
-- can wait for a poll to have happened instead of sleeping.
package.path = "tests/ttyport/?.lua;" .. package.path
local bit = require "bit"
local uv = require "luv"
local loop = require "loop"
local tty = require "tty"
local tp = require "ttyport"

local bor = bit.bor
local POLL_MS = 200

local pack, errmsg = tty.pack, tty.errmsg

local function recorder()
  local calls = {}
  return calls, function(...) calls[#calls + 1] = pack(...) end
end

describe("monitor", function()
  local fd
  before_each(function()
    fd = tty.line_pty(0)
  end)
  after_each(function()
    collectgarbage()
    tty.close_all()
  end)

  -- Waits until the monitor thread has finished a whole poll after this point. The ticking
  -- timer wakes the loop, as a condition on the thread's reads wakes nothing by itself.
  local function polled()
    local start = tty.lines.reads(fd)
    assert.is_true(loop.run_until_ticking(function() return tty.lines.reads(fd) >= start + 2 end,
                                          3000, 5))
    loop.turn(3)
  end

  it("reports a raised line as the event table of its mode", function()
    local dte_none = { dcd = false, cts = false, ri = false, dsr = false }
    local cases = {
      { "dte", tty.CTS, { dcd = false, cts = true, ri = false, dsr = false } },
      { "dte", tty.CAR, { dcd = true, cts = false, ri = false, dsr = false } },
      { "dte", tty.RNG, { dcd = false, cts = false, ri = true, dsr = false } },
      { "dte", tty.DSR, { dcd = false, cts = false, ri = false, dsr = true } },
      { "dce", tty.DTR, { rts = false, dtr = true } },
      -- "rts" reports the CTS input, the line a DTE's RTS arrives on
      { "dce", tty.CTS, { rts = true, dtr = false } },
      { "both", bor(tty.CTS, tty.DSR),
        { dcd = false, cts = true, ri = false, dsr = true, rts = true, dtr = false } },
      { "both", tty.DTR,
        { dcd = false, cts = false, ri = false, dsr = false, rts = false, dtr = true } },
    }
    for _, c in ipairs(cases) do
      tty.lines.set(fd, 0)
      local calls, f = recorder()
      local m = tp.monitor(fd, c[1], f)
      polled()
      assert.equals(0, #calls, c[1])
      tty.lines.set(fd, c[2])
      assert.is_true(loop.run_until(function() return #calls > 0 end, 2000), c[1])
      assert.are.same({ n = 2, nil, c[3] }, calls[1])
      if c[1] == "both" then assert.equals(calls[1][2].cts, calls[1][2].rts) end
      if c[1] == "dte" then
        tty.lines.set(fd, 0)
        assert.is_true(loop.run_until(function() return #calls > 1 end, 2000))
        assert.are.same({ n = 2, nil, dte_none }, calls[2])
      end
      m:stop()
    end
  end)

  it("reports lines already asserted at the first poll", function()
    tty.lines.set(fd, bor(tty.CAR, tty.RTS))
    local calls, f = recorder()
    local m = tp.monitor(fd, "dte", f)
    assert.is_true(loop.run_until(function() return #calls > 0 end, 2000))
    assert.are.same({ n = 2, nil, { dcd = true, cts = false, ri = false, dsr = false } }, calls[1])
    m:stop()
  end)

  it("gives no event for a change of an unwatched line", function()
    local cases = {
      { "dce", tty.DSR }, { "dce", tty.CAR }, { "dce", tty.RNG }, { "dce", tty.RTS },
      { "dte", tty.DTR }, { "dte", tty.RTS }, { "both", tty.RTS },
    }
    for _, c in ipairs(cases) do
      tty.lines.set(fd, 0)
      local calls, f = recorder()
      local m = tp.monitor(fd, c[1], f)
      polled()
      tty.lines.set(fd, c[2])
      polled()
      assert.equals(0, #calls, c[1])
      m:stop()
    end
  end)

  it("checks its arguments", function()
    local f = function() end
    local cases = {
      { { "x", "dte", f }, "bad argument #1 to 'monitor' (number expected, got string)" },
      { { -1, "dte", f }, "bad argument #1 to 'monitor' (port is closed)" },
      { { fd, "DTE", f }, "bad argument #2 to 'monitor' (invalid option 'DTE')" },
      { { fd, "dc", f }, "bad argument #2 to 'monitor' (invalid option 'dc')" },
      { { fd, "dte\0x", f }, "bad argument #2 to 'monitor' (invalid option 'dte')" },
      { { fd, nil, f }, "bad argument #2 to 'monitor' (string expected, got nil)" },
      { { fd, "dce", nil }, "bad argument #3 to 'monitor' (function expected, got nil)" },
      { { fd, "dce", "f" }, "bad argument #3 to 'monitor' (function expected, got string)" },
    }
    for _, c in ipairs(cases) do
      assert.equals(c[2], errmsg(function() tp.monitor(c[1][1], c[1][2], c[1][3]) end))
    end
    assert.equals(0, tty.lines.reads(fd))
  end)

  it("returns a handle whose stop can be called again, also by the collector", function()
    local calls, f = recorder()
    local m = tp.monitor(fd, "both", f)
    local mt = getmetatable(m)
    assert.equals("userdata", type(m))
    assert.equals("ttyport_monitor.proc", mt.__name)
    assert.equals(mt, mt.__index)
    assert.is_function(mt.__gc)
    assert.is_function(m.stop)
    assert.equals(0, select("#", m:stop()))
    m:stop()
    assert.equals("bad argument #1 to 'stop' (ttyport_monitor.proc expected, got userdata)",
      errmsg(function() m.stop(io.stdout) end))
    m = nil
    collectgarbage()
    collectgarbage()
    assert.equals(0, #calls)
  end)

  it("drops a pending change and polls no more once stop has returned", function()
    local calls, f = recorder()
    local m = tp.monitor(fd, "dte", f)
    polled()
    tty.lines.set(fd, tty.CTS)
    -- wait, without running the loop, until the thread has stored the change and woken the
    -- loop: the poll after the one that saw it has begun
    local start = tty.lines.reads(fd)
    local deadline = uv.hrtime() + 5e9
    while tty.lines.reads(fd) < start + 2 and uv.hrtime() < deadline do end
    assert.is_true(tty.lines.reads(fd) >= start + 2)
    m:stop()
    local reads = tty.lines.reads(fd)
    tty.lines.set(fd, 0)
    loop.run_for(2 * POLL_MS + 50)
    assert.equals(reads, tty.lines.reads(fd))
    assert.equals(0, #calls)
  end)

  it("may be stopped by its own callback", function()
    local calls = {}
    local m
    m = tp.monitor(fd, "dte", function(...)
      calls[#calls + 1] = pack(...)
      m:stop()
    end)
    tty.lines.set(fd, tty.CTS)
    assert.is_true(loop.run_until(function() return #calls > 0 end, 2000))
    local reads = tty.lines.reads(fd)
    tty.lines.set(fd, 0)
    loop.run_for(2 * POLL_MS + 50)
    assert.equals(1, #calls)
    assert.equals(reads, tty.lines.reads(fd))
    m:stop()
    m = nil
    collectgarbage()
  end)

  it("ends when its handle is collected", function()
    local calls, f = recorder()
    -- Relies on the handle being collected once let go: held until the thread has polled
    -- (a collection at every call would otherwise take it before the first poll).
    local weak = setmetatable({}, { __mode = "v" })
    local m = tp.monitor(fd, "dte", f)
    weak[1] = m
    polled()
    m = nil -- luacheck: ignore 311
    collectgarbage()
    collectgarbage()
    assert.is_nil(weak[1])
    local reads = tty.lines.reads(fd)
    tty.lines.set(fd, tty.CTS)
    loop.run_for(2 * POLL_MS + 50)
    assert.equals(reads, tty.lines.reads(fd))
    assert.equals(0, #calls)
  end)

  it("reports a descriptor closed under it once, with the text of EBADF", function()
    local calls, f = recorder()
    local m = tp.monitor(fd, "both", f)
    tty.lines.set(fd, tty.DTR)
    assert.is_true(loop.run_until(function() return #calls > 0 end, 2000))
    tty.close(fd)
    assert.is_true(loop.run_until(function() return #calls > 1 end, 2000))
    loop.run_for(2 * POLL_MS + 50)
    assert.equals(2, #calls)
    assert.are.same({ n = 2, true, tty.strerror(tty.EBADF) }, calls[2])
    m:stop()
    m:stop()
    m = nil
    collectgarbage()
    assert.equals(2, #calls)
  end)

  -- a pty has no modem lines of its own: the first read fails, and nothing can come after
  it("no longer keeps the loop running once it has reported a failure", function()
    local rc, out, err = loop.spawn([[
      package.path = "tests/ttyport/?.lua;" .. package.path
      local tty = require "tty"
      local tp = require "ttyport"
      local fd = tty.openpty()
      m = tp.monitor(fd, "dte", function(failed, text) print(failed, text) end)
    ]], nil, 30)
    assert.equal(0, rc, err)
    assert.equal("true\t" .. tty.strerror(tty.ENOTTY) .. "\n", out)
  end)

  it("hands an error of the callback to the host's policy", function()
    local rc, _, err = loop.spawn([[
      package.path = "tests/ttyport/?.lua;" .. package.path
      local tty = require "tty"
      local tp = require "ttyport"
      local fd = tty.line_pty(0x20)
      m = tp.monitor(fd, "dte", function() error("line callback failed") end)
    ]])
    assert.is_not.equals(0, rc)
    assert.matches("Uncaught Error: [^\n]*line callback failed", err)
    assert.not_matches("ttyport", err:match("LeakSanitizer.*") or "")
  end)

  it("survives being started and stopped repeatedly while the lines change", function()
    -- another thread keeps changing the lines until the control word is set
    local ctl = tty.openpty()
    tty.lines.attach(ctl, 0)
    -- Under memcheck, which runs one thread at a time, a thread that never blocks starves
    -- the loop and the monitors: there it pauses a millisecond between changes.
    local toggler = uv.new_thread(function(port, control, pace)
      local ffi = require "ffi"
      ffi.cdef [[
        int modemline_set(int fd, int word);
        int modemline_get(int fd);
        int usleep(unsigned int usec);
      ]]
      local words = { 0x20, 0x160, 0x0, 0x1e2, 0x40, 0x2 }
      local i = 0
      while ffi.C.modemline_get(control) == 0 do
        i = i % #words + 1
        ffi.C.modemline_set(port, words[i])
        if pace then ffi.C.usleep(1000) end
      end
    end, fd, ctl, loop.memcheck)

    local modes = { "dce", "dte", "both" }
    local events, errors = 0, 0
    local keep = {}
    for i = 1, 150 do
      local m
      local function count(failed, t)
        if failed then errors = errors + 1 return end
        assert(type(t) == "table")
        events = events + 1
      end
      -- only a monitor that stops itself refers to its handle: a callback that holds its
      -- own handle keeps it from the collector
      local cb = count
      if i % 4 == 0 then cb = function(...) count(...) m:stop() end end
      m = tp.monitor(fd, modes[i % 3 + 1], cb)
      if i % 5 == 0 then
        loop.run_until(function() return false end, 1)
      else
        local seen = events
        loop.run_until(function() return events > seen end, 500)
      end
      if i % 7 == 0 and i % 4 ~= 0 then
        keep[#keep + 1] = m -- left to the collector below
      elseif i % 3 == 0 and i % 4 ~= 0 then
        m = nil -- dropped unstopped
        if i % 9 == 0 then collectgarbage() end
      else
        m:stop()
      end
    end
    keep = nil
    collectgarbage()
    collectgarbage()
    tty.lines.set(ctl, 1)
    toggler:join()
    assert.is_true(events > 0)
    assert.equals(0, errors)
    -- every monitor has ended: nothing reads the port any more
    local reads = tty.lines.reads(fd)
    loop.run_for(2 * POLL_MS + 50)
    assert.equals(reads, tty.lines.reads(fd))
  end)
end)
