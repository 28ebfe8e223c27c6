-- luarocks make from a copy of the sources into a temporary rocks tree: the tree's gwhost
-- finds the modules on the tree's Lua C path and its Lua modules on its Lua path, runs an
-- example, and the tree's gwtest runs an application's specs.
-- (Not a *_spec.lua: tests.cmake registers it, to run alone because it builds.)
local function sh(cmd)
  local p = io.popen("{ " .. cmd .. "; } 2>&1; echo \"rc=$?\"")
  local out = p:read("*a")
  p:close()
  local rc = tonumber(out:match("rc=(%d+)\n$"))
  return rc, out:gsub("rc=%d+\n$", "")
end

-- Prints where the modules and the SDK library were loaded from.
local probe = [[
local sdk = require "sdkbind"
print("module " .. package.searchpath("sdkbind", package.cpath))
print("lua " .. tostring(package.searchpath("sdkcheck", package.path)))
for l in io.lines("/proc/self/maps") do
  local path = l:match("(/%S+libririv%.so)$")
  if path then print("sdk " .. path) break end
end
print("serial " .. select(2, sdk.getSerialNumber()))
]]

describe("luarocks make", function()
  it("builds and installs a rock whose gwhost runs an example from the tree alone", function()
    local top = os.tmpname()
    os.remove(top)
    local src, tree = top .. "/src", top .. "/tree"
    local copy = "tar -C . --exclude=./build --exclude=./build.luarocks --exclude=./.git -cf - ."
    local rc, out = sh(("mkdir -p %q && %s | tar -C %q -xf -"):format(src, copy, src))
    assert.equal(0, rc, out)
    rc, out = sh(("cd %q && CMAKE_BUILD_PARALLEL_LEVEL=6 luarocks make --tree %q *.rockspec"):format(src, tree))
    assert.equal(0, rc, out)
    local f = assert(io.open(top .. "/probe.lua", "w"))
    f:write(probe)
    f:close()
    -- a bare environment, away from the sources
    local run = ("cd / && env -i PATH=%q %q/bin/gwhost "):format(os.getenv("PATH"), tree)
    local prc, pout = sh(run .. top .. "/probe.lua")
    rc, out = sh(run .. tree .. "/lib/luarocks/rocks-5.1/gateway/*/share/gateway/examples/net_status.lua")
    -- the tree's gwtest runs an application's specs with the tree's Lua modules
    local trc, tout = sh(("cd / && env -i PATH=%q %q/bin/gwtest -o TAP %s"):format(os.getenv("PATH"), tree,
      tree .. "/lib/luarocks/rocks-5.1/gateway/*/share/gateway/examples/smsbot/spec"))
    os.execute(("rm -rf %q"):format(top))
    assert.equal(0, trc, tout)
    assert.truthy(tout:find("1..5\n", 1, true), tout)
    assert.equal(0, prc, pout)
    assert.equal(("module %s/lib/lua/5.1/sdkbind.so\nlua %s/share/lua/5.1/sdkcheck.lua\n" ..
      "sdk %s/lib/lua/5.1/libririv.so\nserial GW7200-2611-004817\n"):format(tree, tree, tree), pout)
    assert.equal(0, rc, out)
    assert.truthy(out:find("internet: connected\nuplink wwan0", 1, true), out)
  end)
end)
