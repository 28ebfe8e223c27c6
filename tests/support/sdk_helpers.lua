-- What the sdkbind specs share: results as values, the simulated SDK's journal of calls.
local sim = require "ririv_sim"
local loop = require "loop"
local assert = require "luassert"

local M = {}

-- All values a call gave, trailing nils included (n counts them).
function M.pack(...) return { n = select("#", ...), ... } end

-- The journal of one SDK function as plain argument lists.
function M.args_of(name)
  local out = {}
  for _, c in ipairs(sim.calls(name)) do out[#out + 1] = { unpack(c, 1, c.n) } end
  return out
end

-- Checks that t holds functions and nothing else, n of them, each of names among them.
function M.assert_functions(t, n, names)
  local count = 0
  for k, v in pairs(t) do
    count = count + 1
    assert.is_function(v, k)
  end
  assert.equal(n, count)
  for _, name in ipairs(names) do assert.is_function(t[name], name) end
end

-- Twice, so that what a finaliser lets go of is collected too.
function M.collect()
  collectgarbage()
  collectgarbage()
end

-- A callback that has started and is held there (sim.stall) while its listener is stopped
-- and collected, under the deregistration mode that keeps only the SDK's promise that no new
-- call starts: start(fn) returns the handle, emit() a burst that reports one event,
-- stop(handle) stops it. With reuse, a second listener of the same kind is started while the
-- callback is held, so that it takes what the first gave back. Returns how often the first's
-- and the second's functions were called.
local function held_while_stopped(start, emit, stop, reuse)
  sim.configure { deregistration = "nowait" }
  -- What earlier handles give back is collected first, so that what the first listener
  -- gives back is what the second takes.
  if reuse then M.collect() end
  local first, second = 0, 0
  local h = start(function() first = first + 1 end)
  sim.stall(1)
  local b = emit()
  assert.truthy(loop.run_until_ticking(function() return sim.stalled() == 1 end, 10000, 5))
  stop(h)
  h = nil
  M.collect()
  local h2 = reuse and start(function() second = second + 1 end)
  sim.release()
  b:wait()
  loop.turn(3)
  if h2 then stop(h2) end
  return first, second
end

function M.late_callback(start, emit, stop)
  return (held_while_stopped(start, emit, stop, false))
end

function M.late_callback_reused(start, emit, stop)
  return held_while_stopped(start, emit, stop, true)
end

-- Runs code in a fresh gwhost whose simulated SDK journals to a file; returns exit code, the
-- journal's lines, stdout, stderr. env and timeout_s are as for loop.spawn.
function M.journal_of(code, env, timeout_s)
  local path = os.tmpname()
  env = env or {}
  env.RIRIV_SIM_JOURNAL = path
  local rc, out, err = loop.spawn(code, env, timeout_s)
  local lines = {}
  for line in io.lines(path) do lines[#lines + 1] = line end
  os.remove(path)
  return rc, lines, out, err
end

return M
