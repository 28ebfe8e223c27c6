local loop = require "loop"

local function sh(cmd)
  local p = io.popen(cmd .. " 2>&1")
  local out = p:read("*a")
  p:close()
  return out
end

describe("gwhost", function()
  it("sets arg as luajit does and passes the arguments to the script", function()
    local rc, out, err = loop.spawn([[
      print(arg[-1], select("#", ...), arg[1], arg[0] ~= nil)
    ]])
    assert.equal(0, rc, err)
    assert.equal(loop.gwhost .. "\t0\tnil\ttrue\n", out)

    local script = os.tmpname()
    local f = io.open(script, "w")
    f:write("print(arg[0] == '" .. script .. "', arg[-1], ...)")
    f:close()
    out = sh(string.format("%s %q one 'two words'", loop.host_command(), script))
    os.remove(script)
    assert.equal("true\t" .. loop.gwhost .. "\tone\ttwo words\n", out)
  end)

  it("runs the loop after the script until nothing is active", function()
    local rc, out = loop.spawn([[
      local uv = require "luv"
      local t = uv.new_timer()
      t:start(20, 0, function() print("timer") t:close() end)
      print("script done")
    ]])
    assert.equal(0, rc)
    assert.equal("script done\ntimer\n", out)
  end)

  it("exits 1 with the message and a traceback on a script error", function()
    local rc, out, err = loop.spawn([[
      local function inner() error("broken on purpose") end
      inner()
    ]])
    assert.equal(1, rc)
    assert.equal("", out)
    assert.truthy(err:find("broken on purpose", 1, true), err)
    assert.truthy(err:find("stack traceback:", 1, true), err)
    assert.truthy(err:find("in function 'inner'", 1, true), err)
  end)

  it("finds the project's modules without setup and keeps LUA_CPATH first", function()
    local rc, out = loop.spawn([[
      print(package.searchpath("sdkbind", package.cpath) ~= nil, package.cpath:match("^[^;]*"))
    ]], { LUA_CPATH = "/nowhere/?.so;;" })
    assert.equal(0, rc)
    assert.equal("true\t/nowhere/?.so\n", out)
  end)

  it("prints the versions of its parts", function()
    local out = sh(loop.host_command() .. " -v")
    assert.truthy(out:match("^LuaJIT 2%.1[^\n]*\nlibuv 1%.%d+%.%d+\nluv 1%.%d+%.%d+\n$"), out)
  end)
end)
