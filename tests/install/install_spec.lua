-- cmake --install into a temporary prefix: the usual layout, and a tree that works with
-- nothing else (no build folder, no source tree, no LUA_CPATH).
local loop = require "loop"

local function sh(cmd)
  local p = io.popen("{ " .. cmd .. "; } 2>&1; echo \"rc=$?\"")
  local out = p:read("*a")
  p:close()
  local rc = tonumber(out:match("rc=(%d+)\n$"))
  return rc, out:gsub("rc=%d+\n$", "")
end

-- In a cross build the installed programs are target programs: they run through the
-- emulator's wrapper, and a C program is built with the cross compiler.
local run_target = loop.emulator and ("%q "):format(loop.emulator) or ""
local cc = loop.emulator and "arm-linux-gnueabihf-gcc" or "cc"

local function tmpdir()
  local d = os.tmpname()
  os.remove(d)
  assert(os.execute(("mkdir %q"):format(d)))
  return d
end

-- What a probe script sees of the shared objects loaded into its host.
local probe = [[
local sdk = require "sdkbind"
require "ttyport"; require "busframe"; require "sysconst"; require "ririv_sim"
local f = assert(io.open("/proc/self/maps"))
local seen = {}
for l in f:lines() do
  local path = l:match("(/%S+%.so[%.%d]*)$")
  if path and (path:find("/lib/lua/") or path:find("libririv") or path:find("libsms")) then
    seen[path] = true
  end
end
f:close()
for p in pairs(seen) do print(p) end
print("serial " .. select(2, sdk.getSerialNumber()))
]]

describe("cmake --install", function()
  local prefix

  setup(function()
    prefix = tmpdir()
    local rc, out = sh(("cmake --install %q --prefix %q"):format(loop.build_dir, prefix))
    assert(rc == 0, out)
  end)

  teardown(function() os.execute(("rm -rf %q"):format(prefix)) end)

  it("lays the tree out as usual", function()
    local want = {
      "bin/gwhost",
      "lib/lua/5.1/sdkbind.so", "lib/lua/5.1/ttyport.so", "lib/lua/5.1/busframe.so",
      "lib/lua/5.1/sysconst.so", "lib/lua/5.1/ririv_sim.so",
      "lib/libririv.so", "lib/libsms.so", "lib/pkgconfig/ririv.pc", "lib/pkgconfig/libsms.pc",
      "include/ririv.h", "include/ririv_sim.h", "include/ririv/system.h", "include/libsms.h",
      "share/gateway/types/sdkbind.lua", "share/gateway/types/sdkbind_net.lua",
      "share/gateway/types/ttyport.lua", "share/gateway/examples/net_status.lua",
      "bin/gwtest", "share/lua/5.1/sdkcheck.lua", "share/lua/5.1/gwtest/run.lua",
      "share/lua/5.1/gwtest/loop.lua", "share/gateway/examples/smsbot/bot.lua",
      "share/gateway/examples/smsbot/spec/bot_spec.lua",
    }
    for _, f in ipairs(want) do
      local h = io.open(prefix .. "/" .. f)
      assert.truthy(h, "missing " .. f)
      if h then h:close() end
    end
  end)

  it("runs an example and the modules from the installed files only", function()
    local work = tmpdir()
    local f = assert(io.open(work .. "/probe.lua", "w"))
    f:write(probe)
    f:close()
    -- a bare environment, and a folder that holds neither the build nor the sources
    local env = ("cd %q && env -i PATH=%q "):format(work, os.getenv("PATH"))
    local rc, out = sh(env .. ("%s%q/bin/gwhost probe.lua"):format(run_target, prefix))
    assert.equal(0, rc, out)
    local loaded = 0
    for path in out:gmatch("(/[^\n]+%.so[%.%d]*)\n") do
      loaded = loaded + 1
      assert.equal(prefix .. "/", path:sub(1, #prefix + 1), path)
    end
    assert.equal(7, loaded, out)   -- five modules, libririv and libsms
    assert.truthy(out:find("serial GW7200-2611-004817\n", 1, true), out)

    rc, out = sh(env .. ("%s%q/bin/gwhost %q/share/gateway/examples/net_status.lua"):format(run_target,
      prefix, prefix))
    os.execute(("rm -rf %q"):format(work))
    assert.equal(0, rc, out)
    assert.truthy(out:find("internet: connected\nuplink wwan0", 1, true), out)
    assert.truthy(out:find("internet: disconnected\n", 1, true), out)
  end)

  -- gwtest is a shell script that starts the tree's gwhost: a cross build cannot run it here.
  local gwtest_it = loop.emulator and pending or it
  gwtest_it("runs an application's specs with its gwtest, as the build's gwtest does", function()
    local work = tmpdir()
    local env = ("cd %q && env -i PATH=%q "):format(work, os.getenv("PATH"))
    local app = prefix .. "/share/gateway/examples/smsbot"
    local rc, out = sh(env .. ("%q/bin/gwtest -o TAP %q/spec"):format(prefix, app))
    assert.equal(0, rc, out)
    assert.truthy(out:find("\n1..5\n", 1, true) or out:find("^1..5\n"), out)
    -- and a failing spec fails the run
    local f = assert(io.open(work .. "/fail_spec.lua", "w"))
    f:write('describe("x", function() it("fails", function() assert.equal(1, 2) end) end)\n')
    f:close()
    rc, out = sh(env .. ("%q/bin/gwtest fail_spec.lua"):format(prefix))
    assert.equal(1, rc, out)
    os.execute(("rm -rf %q"):format(work))

    rc, out = sh(("%q/bin/gwtest -o TAP examples/smsbot/spec"):format(loop.build_dir))
    assert.equal(0, rc, out)
    assert.truthy(out:find("1..5\n", 1, true), out)
  end)

  it("lets a C program build against ririv and libsms through their pkg-config files", function()
    local work = tmpdir()
    local f = assert(io.open(work .. "/check.c", "w"))
    f:write([[
#include <ririv.h>
#include <libsms.h>
#include <stdio.h>
#include <stdlib.h>
int main(void) {
  char *serial = NULL;
  if (qm_init("pkg-config-check") != 0) return 1;
  int rc = qm_get_serial_number(&serial);
  printf("%d %s %s\n", rc, serial ? serial : "-", sms_strerror(0));
  free(serial);
  return qm_deinit();
}
]])
    f:close()
    -- the libraries are built with the preset's sanitizer, and so must the program be
    local san = os.getenv("GW_SANITIZE") or ""
    local flags = san ~= "" and ("-fsanitize=" .. san) or ""
    local rc, out = sh(("cd %q && export PKG_CONFIG_PATH=%q/lib/pkgconfig && %s %s -o check check.c " ..
      "$(pkg-config --cflags --libs ririv libsms) -Wl,-rpath,%q/lib && %s./check"):format(work, prefix, cc,
      flags, prefix, run_target))
    os.execute(("rm -rf %q"):format(work))
    assert.equal(0, rc, out)
    assert.equal("0 GW7200-2611-004817 no error\n", out)
  end)
end)
