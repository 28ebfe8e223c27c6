-- Runs busted inside gwhost, so that specs see the real loop and the project's modules.
-- Usage: gwhost tests/support/run_busted.lua [busted options] spec.lua
local root = debug.getinfo(1, "S").source:match("^@(.*)/tests/support/run_busted.lua$") or "."
package.path = root .. "/tests/support/?.lua;" .. package.path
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
