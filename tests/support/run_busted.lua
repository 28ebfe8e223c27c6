-- Runs busted inside gwhost, so that specs see the real loop and the project's modules.
-- Usage: gwhost tests/support/run_busted.lua [busted options] spec.lua
local root = debug.getinfo(1, "S").source:match("^@(.*)/tests/support/run_busted.lua$") or "."
package.path = root .. "/tests/support/?.lua;" .. package.path
require("busted.runner")({ standalone = false})
