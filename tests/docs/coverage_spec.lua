-- What a developer reads must match what the modules register: the editor types under
-- types/ and the reference's function tables (README.md and docs/*.md) cover every function
-- of every module (and nothing that does not exist), the annotations name real types, and
-- the list of SDK functions for sim.fail (docs/simulator.md) is the C API's.
package.path = "tests/docs/?.lua;" .. package.path
local cov = require "coverage"

local function load_modules()
  local t = {}
  for _, m in ipairs(cov.modules) do t[m] = require(m) end
  return t
end

local function lines(list) return "\n  " .. table.concat(list, "\n  ") end

describe("editor types", function()
  local files = cov.type_files("types")
  local types = cov.read_types(files)

  it("are a file per module, each loading as Lua and marked as a definition file", function()
    assert.same({}, (cov.load_types(files)))
    local names = {}
    for _, f in ipairs(files) do
      local h = assert(io.open(f))
      assert.equal("---@meta", h:read("*l"):match("^%-%-%-@meta") , f .. " must start with ---@meta")
      h:close()
      names[f:match("([^/]+)%.lua$")] = true
    end
    for _, m in ipairs(cov.modules) do assert.is_true(names[m], "types/" .. m .. ".lua") end
  end)

  it("declare every function the modules register, and only those", function()
    local registered = cov.registered(load_modules())
    local undeclared = cov.missing(registered, types.functions)
    local unknown = cov.missing(types.functions, registered)
    assert.same({}, undeclared, "registered without a declaration in types/:" .. lines(undeclared))
    assert.same({}, unknown, "declared in types/ but not registered:" .. lines(unknown))
  end)

  it("name only declared or builtin types, with annotations that read", function()
    assert.same({}, types.problems, lines(types.problems))
    local bad = {}
    for _, u in ipairs(types.uses) do
      if not cov.builtin[u[3]] and not types.declared[u[3]] then
        bad[#bad + 1] = ("%s:%d: %s"):format(u[1], u[2], u[3])
      end
    end
    assert.same({}, bad, "unknown types:" .. lines(bad))
    -- the reader does see the names it checks
    assert.truthy(#types.uses > 100)
  end)

  it("list the constants of sysconst, group by group", function()
    local c = require "sysconst"
    for group, t in pairs(c) do
      local have, want = {}, types.fields["sysconst." .. group] or {}
      for k in pairs(t) do have[k] = true end
      assert.same({}, cov.missing(have, want), "sysconst." .. group .. " not in types/sysconst.lua")
      assert.same({}, cov.missing(want, have), "types/sysconst.lua has more than sysconst." .. group)
    end
  end)

  -- The checks must see a function that a module gains without its declaration, a type
  -- that no file declares, and a parameter list that its annotations do not follow.
  it("catch a new function, an unknown type and stale parameters", function()
    local net = require("sdkbind").net
    local before = cov.registered(load_modules())
    net.brandNew = function() end
    local registered = cov.registered(load_modules())
    net.brandNew = nil
    assert.same({ "sdkbind.net.brandNew" }, cov.missing(registered, before))
    local undeclared = {}
    for _, f in ipairs(cov.missing(registered, types.functions)) do undeclared[f] = true end
    assert.is_true(undeclared["sdkbind.net.brandNew"])

    local path = os.tmpname()
    local f = assert(io.open(path, "w"))
    f:write("---@meta\n---@param fd integer\n---@param mode ttyport.Mode\n" ..
            "---@return nil|true failed\nfunction ttyport.monitor(fd, how) end\n")
    f:close()
    local r = cov.read_types({ path })
    os.remove(path)
    assert.equal(1, #r.problems)
    assert.truthy(r.problems[1]:find("parameters (fd, how) and their annotations (fd, mode) differ", 1, true))
    local names = {}
    for _, u in ipairs(r.uses) do names[#names + 1] = u[3] end
    assert.same({ "integer", "ttyport.Mode", "nil", "true" }, names)
  end)

  it("read the type expressions the files use", function()
    local cases = {
      { "string? status", "string?", { "string" } },
      { "nil|true failed", "nil|true", { "nil", "true" } },
      { '"a b"|"c" desc', '"a b"|"c"', {} },
      { "fun(name: string, event: sdkbind.device.Event) cb", "fun(name: string, event: sdkbind.device.Event)",
        { "string", "sdkbind.device.Event" } },
      { "fun(a: integer): boolean, x", "fun(a: integer): boolean", { "integer", "boolean" } },
      { "(\"x\"|\"y\")[] list", "(\"x\"|\"y\")[]", {} },
      { "table<string, any> t", "table<string, any>", { "table", "string", "any" } },
      { "0|1|string v", "0|1|string", { "string" } },
    }
    for _, c in ipairs(cases) do
      local e = cov.type_end(c[1], 1)
      assert.equal(c[2], c[1]:sub(1, e - 1), c[1])
      assert.same(c[3], cov.type_names(c[2]), c[1])
    end
  end)
end)

describe("the reference (README.md and docs/)", function()
  local files = cov.reference_files(".")

  it("has a row for every function the modules register, and only those", function()
    local registered = cov.registered(load_modules())
    local documented = cov.reference_functions(files, cov.modules)
    local undocumented = cov.missing(registered, documented)
    local unknown = cov.missing(documented, registered)
    assert.same({}, undocumented, "registered without a row in README.md or docs/:" .. lines(undocumented))
    assert.same({}, unknown, "in the reference's tables but not registered:" .. lines(unknown))
  end)

  it("is a file per module in docs/, the sdkbind sub-tables in the module's order", function()
    for _, name in ipairs { "sdkbind", "sms", "ttyport", "busframe", "sysconst", "simulator",
                            "testing", "development" } do
      local h = io.open("docs/" .. name .. ".md")
      assert.truthy(h, "docs/" .. name .. ".md")
      if h then h:close() end
    end
    local order, seen = {}, {}
    for l in io.lines("docs/sdkbind.md") do
      local sub = l:match('^##%s+`sdkbind`%s*"([%w_]+)"')
      if sub and not seen[sub] then
        seen[sub] = true
        order[#order + 1] = sub
      end
    end
    -- the order in which the module registers them: its table's sub-tables in walk order
    -- cannot tell, so it is the order of qmlib_native.cpp's table of areas
    local areas = {}
    local src = assert(io.open("sdkbind/qmlib_native.cpp")):read("*a")
    for init in src:match("static const Area areas%[%] = (%b{})"):gmatch("qmlib_(%w+)_init") do
      areas[#areas + 1] = init
    end
    assert.same(areas, order)
  end)

  it("keeps the front page short", function()
    local n = 0
    for _ in io.lines("README.md") do n = n + 1 end
    assert.truthy(n <= 250, "README.md has " .. n .. " lines")
  end)

  it("lists the SDK functions that sim.fail takes: those of the C API", function()
    local sim = require "ririv_sim"
    local listed = cov.readme_section_names(files, "SDK functions that `sim.fail` takes")
    local declared = cov.declared_sdk_functions(".")
    local unlisted, extra = cov.missing(declared, listed), cov.missing(listed, declared)
    assert.same({}, unlisted, "declared in ririv/include but not in docs/simulator.md's list " ..
      "(scripts/sdk-functions prints it):" .. lines(unlisted))
    assert.same({}, extra, "in docs/simulator.md's list but not declared:" .. lines(extra))
    local refused = {}
    for name in pairs(listed) do
      if not pcall(sim.fail, name, nil) then refused[#refused + 1] = name end
    end
    table.sort(refused)
    assert.same({}, refused, "sim.fail refuses:" .. lines(refused))
    assert.truthy(next(listed))
  end)

  it("shows each Lua example as the file under examples/ that it names, and a spec runs each file", function()
    local blocks = 0
    for _, path in ipairs(files) do
      local f = assert(io.open(path))
      local text = f:read("*a")
      f:close()
      for block in text:gmatch("```lua\n(.-)```\n") do
        blocks = blocks + 1
        local name = block:match("^%-%- (examples/[%w_/]+%.lua)")
        assert.truthy(name, path .. ": a Lua block that names no example file:\n" .. block)
        local h = assert(io.open(name), name)
        assert.equal(h:read("*a"), block, name .. " and its block in " .. path .. " differ")
        h:close()
      end
    end
    assert.truthy(blocks >= 6, blocks)
    local spec = ""
    for _, file in ipairs(cov.type_files("tests/examples")) do
      local h = assert(io.open(file))
      spec = spec .. h:read("*a")
      h:close()
    end
    for _, file in ipairs(cov.type_files("examples")) do
      local name = file:match("([%w_]+%.lua)$")
      assert.truthy(spec:find('"' .. name .. '"', 1, true) or spec:find("examples/" .. name, 1, true),
        name .. " is run by no spec")
    end
  end)

  it("reads rows the way the tables are written", function()
    local path = os.tmpname()
    local f = assert(io.open(path, "w"))
    f:write([[
# Top
| `sdkbind` | a piece, not a function |
## `ttyport`: serial ports
| function | results |
|---|---|
| `setRTS(fd, 0\|1)` `setDTR` | none |
### Queued operations
| `drainTX(fd [, f])` | none |
## `sdkbind` "net": interfaces
| `connect()`, `disconnect()` | status |
| key | value |
|---|---|
| `track` | a key, not a function |
## The simulated gateway (`require "ririv_sim"`)
| `sim.fail(name, status [, count])` | arms |
## Elsewhere
| `ignored()` | x |
]])
    f:close()
    local set = cov.readme_functions(path, cov.modules)
    os.remove(path)
    local got = {}
    for k in pairs(set) do got[#got + 1] = k end
    table.sort(got)
    assert.same({ "ririv_sim.fail", "sdkbind.net.connect", "sdkbind.net.disconnect",
                  "ttyport.drainTX", "ttyport.setDTR", "ttyport.setRTS" }, got)
  end)
end)
