-- gwtest: runs busted specs inside gwhost, so that they see the real loop and the modules.
-- Usage: gwtest [busted options] SPEC_FILE_OR_FOLDER...
-- The folder above each spec folder (examples/smsbot for examples/smsbot/spec) is put on
-- package.path, so that a spec can require the application's own modules.
-- require "gwtest.loop" gives the loop helpers: run_until, run_until_ticking, run_for,
-- turn, spawn, run_script.
local function dir_of(path)
  path = path:gsub("/+$", "")
  return path:match("^(.*)/[^/]*$") or "."
end
local function is_dir(path)
  local f = io.open(path .. "/.")
  if f then f:close() return true end
  return false
end
local function exists(path)
  local f = io.open(path)
  if f then f:close() return true end
  return false
end
local seen = {}
for i = 1, #arg do
  local a = arg[i]
  -- the value of an option (-o TAP) names no spec
  if a:sub(1, 1) ~= "-" and exists(a) then
    local app = is_dir(a) and dir_of(a) or dir_of(dir_of(a))
    if not seen[app] then
      seen[app] = true
      package.path = app .. "/?.lua;" .. app .. "/?/init.lua;" .. package.path
    end
  end
end
if #arg == 0 then
  io.stderr:write("usage: gwtest [busted options] SPEC_FILE_OR_FOLDER...\n")
  os.exit(2)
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
