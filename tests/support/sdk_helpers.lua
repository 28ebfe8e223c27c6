-- What the sdkbind specs share: results as values, the simulated SDK's journal of calls.
local sim = require "ririv_sim"
local loop = require "loop"

local M = {}

-- All values a call gave, trailing nils included (n counts them).
function M.pack(...) return { n = select("#", ...), ... } end

-- The journal of one SDK function as plain argument lists.
function M.args_of(name)
  local out = {}
  for _, c in ipairs(sim.calls(name)) do out[#out + 1] = { unpack(c, 1, c.n) } end
  return out
end

-- Twice, so that what a finaliser lets go of is collected too.
function M.collect()
  collectgarbage()
  collectgarbage()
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
