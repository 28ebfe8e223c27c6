-- Modem control lines. A pty has none, so the lines of the pty's slave side come from the
-- preloaded interposer (interposer/modemline.c); a pty that is not attached to it, a pipe and
-- a closed descriptor give the kernel's own errors.
package.path = "tests/ttyport/?.lua;" .. package.path
local bit = require "bit"
local tty = require "tty"
local tp = require "ttyport"

local bor, band, bnot = bit.bor, bit.band, bit.bnot

local errmsg, pack = tty.errmsg, tty.pack

local lines = {
  { "RTS", tty.RTS }, { "DTR", tty.DTR }, { "DSR", tty.DSR },
  { "DCD", tty.CAR }, { "CTS", tty.CTS }, { "RI", tty.RNG },
}
local all = 0
for _, l in ipairs(lines) do all = bor(all, l[2]) end

describe("line getters and setters", function()
  local fd, bare
  before_each(function()
    local _
    fd = tty.line_pty(0)
    _, bare = tty.openpty()
  end)
  after_each(tty.close_all)

  it("read their own line of the modem-status word as 0 or 1", function()
    for _, l in ipairs(lines) do
      local get = tp["get" .. l[1]]
      tty.lines.set(fd, l[2])
      assert.are.same({ n = 2, nil, 1 }, pack(get(fd)), l[1])
      tty.lines.set(fd, band(bnot(l[2]), 0xffff))
      assert.are.same({ n = 2, nil, 0 }, pack(get(fd)), l[1])
    end
  end)

  it("write the whole word with only their own line changed", function()
    for _, l in ipairs(lines) do
      local set = tp["set" .. l[1]]
      local others = band(all, bnot(l[2]))
      tty.lines.set(fd, others)
      local writes = tty.lines.writes(fd)
      assert.equals(0, select("#", set(fd, 1)), l[1])
      assert.equals(all, tty.lines.get(fd), l[1])
      assert.equals(0, select("#", set(fd, 0)), l[1])
      assert.equals(others, tty.lines.get(fd), l[1])
      assert.equals(writes + 2, tty.lines.writes(fd), l[1])
      tty.lines.set(fd, 0)
      set(fd, 1)
      assert.equals(l[2], tty.lines.get(fd), l[1])
    end
  end)

  it("return the error number and text of a failed read or write, raising nothing", function()
    local pipe = tty.pipe()
    local closed = tty.closed_fd()
    local enotty = { n = 2, tty.ENOTTY, tty.strerror(tty.ENOTTY) }
    local ebadf = { n = 2, tty.EBADF, tty.strerror(tty.EBADF) }
    local eio = { n = 2, tty.EIO, tty.strerror(tty.EIO) }
    for _, l in ipairs(lines) do
      local get, set = tp["get" .. l[1]], tp["set" .. l[1]]
      assert.are.same(enotty, pack(get(bare)), l[1])
      assert.are.same(enotty, pack(get(pipe)), l[1])
      assert.are.same(ebadf, pack(get(closed)), l[1])
      assert.are.same(enotty, pack(set(bare, 1)), l[1])
      assert.are.same(ebadf, pack(set(closed, 0)), l[1])
      tty.lines.fail(fd, tty.TIOCMGET, tty.EIO)
      assert.are.same(eio, pack(get(fd)), l[1])
      tty.lines.fail(fd, tty.TIOCMGET, tty.EIO)
      assert.are.same(eio, pack(set(fd, 1)), l[1])
      tty.lines.set(fd, 0)
      tty.lines.fail(fd, tty.TIOCMSET, tty.EIO)
      assert.are.same(eio, pack(set(fd, 1)), l[1])
      assert.equals(0, tty.lines.get(fd), l[1])
    end
  end)

  it("raise on bad arguments before touching the port", function()
    for _, l in ipairs(lines) do
      local get, set = "get" .. l[1], "set" .. l[1]
      local cases = {
        { get, pack("x"), "bad argument #1 to '" .. get .. "' (number expected, got string)" },
        { get, pack(-1), "bad argument #1 to '" .. get .. "' (port is closed)" },
        { set, pack(nil, 1), "bad argument #1 to '" .. set .. "' (number expected, got nil)" },
        { set, pack(-1, 1), "bad argument #1 to '" .. set .. "' (port is closed)" },
        { set, pack(fd, 2), "bad argument #2 to '" .. set .. "' (invalid status)" },
        { set, pack(fd, -1), "bad argument #2 to '" .. set .. "' (invalid status)" },
        { set, pack(fd, true), "bad argument #2 to '" .. set .. "' (number expected, got boolean)" },
        { set, pack(fd), "bad argument #2 to '" .. set .. "' (number expected, got no value)" },
      }
      local reads = tty.lines.reads(fd)
      for _, c in ipairs(cases) do
        -- called by field name, so that the message names the function
        local call = loadstring("local tp = ...; return function(...) tp." .. c[1] .. "(...) end")(tp)
        assert.equals(c[3], errmsg(call, unpack(c[2], 1, c[2].n)))
      end
      assert.equals(reads, tty.lines.reads(fd))
    end
  end)
end)

describe("setlines", function()
  local fd
  before_each(function()
    fd = tty.line_pty(0)
  end)
  after_each(tty.close_all)

  it("changes the named lines in one write", function()
    local cases = {
      { start = tty.DTR, { dtr = 0 }, want = 0 },
      { start = 0, { dtr = "0" }, want = tty.DTR }, -- a string is judged by Lua truth
      { start = tty.DTR, { dtr = false }, want = 0 },
      { start = 0, { rts = 1, dtr = true }, want = bor(tty.RTS, tty.DTR) },
      { start = 0, { dsr = 1, dcd = 1, ri = 1 }, want = bor(tty.DSR, tty.CAR, tty.RNG) },
      { start = all, { dsr = 0.5, dcd = 0, ri = false, rts = "" }, want = bor(tty.RTS, tty.DTR, tty.CTS) },
      { start = tty.CTS, { rts = 2, cts = false }, want = bor(tty.CTS, tty.RTS) },
    }
    for i, c in ipairs(cases) do
      tty.lines.set(fd, c.start)
      local writes = tty.lines.writes(fd)
      assert.equals(0, select("#", tp.setlines(fd, c[1])), "case " .. i)
      assert.equals(c.want, tty.lines.get(fd), "case " .. i)
      assert.equals(writes + 1, tty.lines.writes(fd), "case " .. i)
    end
  end)

  it("writes nothing when no line changes", function()
    for _, t in ipairs { {}, { cts = true }, { DTR = true, other = 1 }, { dtr = 1, rts = 0 } } do
      tty.lines.set(fd, tty.DTR)
      local writes = tty.lines.writes(fd)
      assert.equals(0, select("#", tp.setlines(fd, t)))
      assert.equals(writes, tty.lines.writes(fd))
      assert.equals(tty.DTR, tty.lines.get(fd))
    end
  end)

  it("raises its failures", function()
    local _, bare = tty.openpty()
    local cases = {
      { "x", {}, "bad argument #1 to 'setlines' (number expected, got string)" },
      { -1, {}, "bad argument #1 to 'setlines' (port is closed)" },
      { fd, nil, "bad argument #2 to 'setlines' (table expected, got nil)" },
      { fd, 1, "bad argument #2 to 'setlines' (table expected, got number)" },
      { bare, { dtr = 1 }, "error getting port settings: " .. tty.strerror(tty.ENOTTY) },
      { tty.closed_fd(), {}, "error getting port settings: " .. tty.strerror(tty.EBADF) },
    }
    for _, c in ipairs(cases) do
      assert.equals(c[3], errmsg(function() tp.setlines(c[1], c[2]) end))
    end
    tty.lines.fail(fd, tty.TIOCMSET, tty.EPERM)
    assert.equals("error setting port settings: " .. tty.strerror(tty.EPERM),
      errmsg(function() tp.setlines(fd, { rts = true }) end))
    assert.equals(0, tty.lines.get(fd))
  end)
end)
