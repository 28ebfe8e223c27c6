-- luacheck over every Lua file of the project (./test.sh runs it).
-- Applications run on gwhost: LuaJIT's standard library (bit, jit, the 5.2 extensions it
-- carries) and the arg table that gwhost sets as luajit does.
std = "luajit"
-- busframe sets this global when it is required.
read_globals = { "busframe" }
exclude_files = { "build/**", "build.luarocks/**", ".git/**" }
max_line_length = 120

-- Specs hold handles in variables they never read, so that the collector leaves them alone,
-- and drop them by assigning nil before a collection.
-- Their expected texts and tables of cases run long.
files["tests/**/*.lua"] = { std = "+busted", ignore = { "231", "311", "331" }, max_line_length = false }
-- Definition files: functions without bodies on the tables they declare.
files["types/*.lua"] = {
  globals = { "sdkbind", "busframe", "ririv_sim" },
  unused_args = false,
  ignore = { "241" },   -- a class's methods declared on a local table
  max_line_length = false,
}
