-- Runs busted inside gwhost, so that specs see the real loop and the project's modules.
-- Usage: gwhost tests/support/run_busted.lua [busted options] spec.lua
local root = debug.getinfo(1, "S").source:match("^@(.*)/tests/support/run_busted.lua$") or "."
package.path = root .. "/tests/support/?.lua;" .. package.path
-- GW_GCSTRESS=1: a full collection at every call and return, so that a value C code uses
-- after Lua stopped holding it is freed at once instead of by chance. Calls inside the test
-- framework's own libraries are left out (a collection there finds nothing of ours and would
-- make a run take hours); a call into or out of them from our code still counts. Traces
-- would skip the hook, so the compiler is off.
if os.getenv("GW_GCSTRESS") == "1" then
  if jit then jit.off() end
  local getinfo, collect = debug.getinfo, collectgarbage
  local framework = {}
  local function ours(level)
    local info = getinfo(level, "S")
    if not info then return false end
    local src = info.source
    local f = framework[src]
    if f == nil then
      f = src:find("^@/usr/") ~= nil or src == "=[C]"
      framework[src] = f
    end
    return not f
  end
  debug.sethook(function()
    if ours(2) or ours(3) then collect() end
  end, "cr")
end
-- busted ends a failed run with error() when it is not the main chunk: that is exit 1 here.
local ok, err = pcall(require("busted.runner"), { standalone = false })
if not ok then
  if err ~= nil then io.stderr:write(tostring(err), "\n") end
  -- A failed spec may leave handles open: close them so that the state closes cleanly.
  local uv = require "luv"
  uv.walk(function(h) if not h:is_closing() then h:close() end end)
  uv.run("nowait")
  os.exit(1, true)
end
