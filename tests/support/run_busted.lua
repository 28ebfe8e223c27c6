-- Runs busted inside gwhost, so that specs see the real loop and the project's modules.
-- Usage: gwhost tests/support/run_busted.lua [busted options] spec.lua
local root = debug.getinfo(1, "S").source:match("^@(.*)/tests/support/run_busted.lua$") or "."
package.path = root .. "/tests/support/?.lua;" .. package.path
-- GW_GCSTRESS=1: a full collection at every call and return, so that a value C code uses
-- after Lua stopped holding it is freed at once instead of by chance. Counted are the calls
-- of our own Lua functions (specs, test support) and of C functions other than the standard
-- library's (our modules, luv, handle methods); calls inside busted's own libraries and of
-- string, table or math functions find nothing of ours and would make a run take hours.
-- Traces would skip the hook, so the compiler is off.
if os.getenv("GW_GCSTRESS") == "1" then
  if jit then jit.off() end
  local getinfo, collect = debug.getinfo, collectgarbage
  local builtin = {}
  for _, lib in ipairs { string, table, math, os, io, coroutine, debug, bit or {}, jit or {} } do
    for _, f in pairs(lib) do if type(f) == "function" then builtin[f] = true end end
  end
  for _, name in ipairs { "assert", "error", "ipairs", "pairs", "next", "pcall", "xpcall",
      "select", "tonumber", "tostring", "type", "unpack", "rawget", "rawset", "rawequal",
      "setmetatable", "getmetatable", "collectgarbage", "require", "print" } do
    if _G[name] then builtin[_G[name]] = true end
  end
  local ours = {}
  debug.sethook(function()
    local info = getinfo(2, "Sf")
    if not info then return end
    if info.what == "C" then
      if not builtin[info.func] then collect() end
      return
    end
    local src = info.source
    local mine = ours[src]
    if mine == nil then
      mine = src:find("^@/usr/") == nil
      ours[src] = mine
    end
    if mine then collect() end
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
