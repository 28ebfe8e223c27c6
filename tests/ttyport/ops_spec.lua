-- Drain, flush and break on the thread pool, on real pseudo-terminals.
package.path = "tests/ttyport/?.lua;" .. package.path
local loop = require "loop"
local tty = require "tty"
local tp = require "ttyport"

local pack, errmsg = tty.pack, tty.errmsg

-- Bytes arriving on a pty wake no handle, so a ticking timer wakes the loop instead.
local function wait_for(pred) return loop.run_until_ticking(pred, 3000, 2) end

-- Runs op with a callback that records its arguments; returns them once it was called.
local function outcome(op, ...)
  local got
  local args = pack(...)
  args[args.n + 1] = function(...) got = pack(...) end
  assert.equals(0, select("#", op(unpack(args, 1, args.n + 1))))
  assert.is_true(loop.run_until(function() return got ~= nil end, 5000))
  return got
end

local ops = {
  { "flushTX", tp.flushTX }, { "flushRX", tp.flushRX }, { "flushTXRX", tp.flushTXRX },
  { "drainTX", tp.drainTX },
  { "sendBreak", function(fd, ...) return tp.sendBreak(fd, 0, ...) end },
}

describe("queued operations", function()
  local master, fd
  before_each(function() master, fd = tty.openpty() end)
  after_each(tty.close_all)

  it("report success with nil, nil", function()
    for _, op in ipairs(ops) do
      assert.are.same({ n = 2 }, outcome(op[2], fd), op[1])
    end
  end)

  it("report a failed call with its error number and text", function()
    local pipe = tty.pipe()
    local cases = {
      { -1, tty.EBADF }, { tty.closed_fd(), tty.EBADF }, { pipe, tty.ENOTTY }, { 2 ^ 40, tty.EBADF },
    }
    for _, op in ipairs(ops) do
      for _, c in ipairs(cases) do
        assert.are.same({ n = 2, c[2], tty.strerror(c[2]) }, outcome(op[2], c[1]), op[1])
      end
    end
  end)

  it("flush what the port has received", function()
    -- raw, so that every byte counts as received at once
    tp.setup(fd, { baud = 9600, databits = 8, parity = "none", stopbits = 1 })
    for _, op in ipairs { tp.flushRX, tp.flushTXRX } do
      assert.equals(5, tty.write(master, "hello"))
      assert.is_true(wait_for(function() return tty.pending(fd) == 5 end))
      assert.are.same({ n = 2 }, outcome(op, fd))
      assert.equals(0, tty.pending(fd))
    end
    -- flushing output leaves the input alone
    tty.write(master, "hello")
    assert.is_true(wait_for(function() return tty.pending(fd) == 5 end))
    outcome(tp.flushTX, fd)
    assert.equals(5, tty.pending(fd))
  end)

  it("take a callback only from a function in its place", function()
    local called = 0
    local f = function() called = called + 1 end
    for _, op in ipairs(ops) do
      assert.equals(0, select("#", op[2](fd)))
      assert.equals(0, select("#", op[2](fd, "x")))
      assert.equals(0, select("#", op[2](fd, {}, f)))
    end
    -- the operations without a callback still run: one queued after them reports last
    local done = false
    tp.drainTX(fd, function() done = true end)
    assert.is_true(loop.run_until(function() return done end, 5000))
    loop.run_for(20)
    assert.equals(0, called)
  end)

  it("complete every request once, in any order", function()
    local seen, n = {}, 0
    for i = 1, 60 do
      local op = ops[i % #ops + 1]
      local port = i % 2 == 0 and fd or -1
      op[2](port, function(err, msg)
        seen[i] = (seen[i] or 0) + 1
        n = n + 1
        assert(port == -1 and err == tty.EBADF or err == nil, msg)
      end)
    end
    assert.is_true(loop.run_until(function() return n >= 60 end, 10000))
    loop.run_for(20)
    assert.equals(60, n)
    for i = 1, 60 do assert.equals(1, seen[i]) end
  end)

  it("raise on bad arguments before queueing anything", function()
    local f = function() error("must not be called") end
    local cases = {
      { function() tp.flushTX("x", f) end, "bad argument #1 to 'flushTX' (number expected, got string)" },
      { function() tp.flushRX(nil, f) end, "bad argument #1 to 'flushRX' (number expected, got nil)" },
      { function() tp.flushTXRX({}, f) end, "bad argument #1 to 'flushTXRX' (number expected, got table)" },
      { function() tp.drainTX(true) end, "bad argument #1 to 'drainTX' (number expected, got boolean)" },
      { function() tp.sendBreak("x", 0, f) end, "bad argument #1 to 'sendBreak' (number expected, got string)" },
      { function() tp.sendBreak(fd) end, "bad argument #2 to 'sendBreak' (number expected, got no value)" },
      { function() tp.sendBreak(fd, f) end, "bad argument #2 to 'sendBreak' (number expected, got function)" },
    }
    for _, c in ipairs(cases) do assert.equals(c[2], errmsg(c[1])) end
    loop.run_for(20)
  end)

  it("hand an error of the callback to the host's policy with the serial text", function()
    local rc, _, err = loop.spawn([[
      local tp = require "ttyport"
      tp.flushRX(-1, function(e) error("serial callback failed " .. e) end)
    ]])
    assert.is_not.equals(0, rc)
    assert.matches("Uncaught Error: error running serial callback function: [^\n]*serial callback failed 9", err)
    -- the policy ends the process; under ASan its leak report must not hold the request
    -- (the host's own loop is never closed on that path, so a report may still come)
    assert.not_matches("ttyport", err:match("LeakSanitizer.*") or "")
  end)
end)
