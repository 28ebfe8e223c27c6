-- Reads what the project promises to its users and what its modules register at run time,
-- so that the docs specs can compare them: the editor types (types/*.lua), the reference's
-- function tables (README.md and docs/*.md), and the SDK names that sim.fail takes.
local M = {}

M.modules = { "sdkbind", "ttyport", "busframe", "sysconst", "ririv_sim", "sdkcheck" }

local function lines_of(path)
  local f = assert(io.open(path))
  local t = {}
  for l in f:lines() do t[#t + 1] = l end
  f:close()
  return t
end

function M.type_files(dir)
  local p = assert(io.popen(("ls %q/*.lua"):format(dir)))
  local files = {}
  for l in p:lines() do files[#files + 1] = l end
  p:close()
  return files
end

-- Every function reachable from the module tables and their sub-tables, as dotted paths.
function M.registered(tables)
  local set = {}
  local function walk(prefix, t, seen)
    for k, v in pairs(t) do
      if type(k) == "string" then
        if type(v) == "function" then
          set[prefix .. k] = true
        elseif type(v) == "table" and not seen[v] then
          seen[v] = true
          walk(prefix .. k .. ".", v, seen)
        end
      end
    end
  end
  for name, t in pairs(tables) do walk(name .. ".", t, { [t] = true }) end
  return set
end

-- Keys of set a that are not in b, sorted.
function M.missing(a, b)
  local out = {}
  for k in pairs(a) do
    if not b[k] then out[#out + 1] = k end
  end
  table.sort(out)
  return out
end

---------------------------------------------------------------------------------------
-- Type expressions of the annotations: where one ends, and the type names in it.

local builtin = {}
for w in ([[nil any boolean string number integer function table thread userdata
            lightuserdata unknown self true false]]):gmatch("%S+") do builtin[w] = true end
M.builtin = builtin

-- The end (exclusive) of the type expression that starts at or after i, or nil.
local function type_end(s, i)
  local alternation
  local function term(j)
    j = s:match("^%s*()", j)
    local c = s:sub(j, j)
    local e
    if c == '"' or c == "'" or c == "`" then
      local q = s:find(c, j + 1, true)
      if not q then return nil end
      e = q + 1
    elseif c == "(" then
      e = s:match("^%b()()", j)
    elseif c == "{" then
      e = s:match("^%b{}()", j)
    elseif s:match("^fun%s*%(", j) then
      e = s:match("^fun%s*%b()()", j)
      if not e then return nil end
      local r = s:match("^%s*:()", e)
      if r then e = alternation(r) end
    elseif s:match("^[%a_]", j) then
      e = s:match("^[%w_%.]+()", j)
      if s:sub(e, e) == "<" then e = s:match("^%b<>()", e) end
    elseif s:match("^%-?%d", j) then
      e = s:match("^%-?[%dxXa-fA-F]+()", j)
    else
      return nil
    end
    if not e then return nil end
    while true do
      if s:sub(e, e + 1) == "[]" then
        e = e + 2
      elseif s:sub(e, e) == "?" then
        e = e + 1
      else
        return e
      end
    end
  end
  function alternation(j)
    local e = term(j)
    while e do
      local k = s:match("^%s*|()", e)
      if not k then return e end
      e = term(k)
    end
    return nil
  end
  return alternation(i)
end
M.type_end = type_end

-- The type names a type expression uses.
function M.type_names(t)
  t = t:gsub('"[^"]*"', ""):gsub("'[^']*'", ""):gsub("`[^`]*`", "")
  t = t:gsub("%.%.%.", "")
  -- parameter and field names: fun(a: T), { key: T }
  t = t:gsub("([%w_]+)%s*%??%s*:", "")
  local names = {}
  for n in t:gmatch("[%a_][%w_%.]*") do
    if n ~= "fun" then names[#names + 1] = n end
  end
  return names
end

local tags = {}
for w in ([[meta class field param return type alias overload see deprecated nodiscard async
            enum generic vararg module diagnostic cast operator private protected package
            version source]]):gmatch("%S+") do tags[w] = true end

-- Reads the type files: returns { functions = set of dotted paths, declared = set of type
-- names, uses = list of { file, line, name }, problems = list of texts, returns = the number
-- of ---@return lines of each function that has any (math.huge for "...") }.
function M.read_types(files)
  local r = { functions = {}, declared = {}, uses = {}, problems = {}, fields = {}, returns = {},
              return_types = {} }
  local function problem(file, n, text) r.problems[#r.problems + 1] = ("%s:%d: %s"):format(file, n, text) end
  for _, file in ipairs(files) do
    local params, class, nret, rtypes = {}, nil, 0, {}
    local function use(n, text)
      for _, name in ipairs(M.type_names(text)) do r.uses[#r.uses + 1] = { file, n, name } end
    end
    -- the type at position i of line l; records its names, gives what follows it
    local function take_type(n, l, i)
      local e = type_end(l, i)
      if not e then
        problem(n == 0 and file or file, n, "cannot read the type in: " .. l)
        return nil
      end
      use(n, l:sub(i, e - 1))
      return l:sub(e)
    end
    for n, l in ipairs(lines_of(file)) do
      local tag, rest = l:match("^%-%-%-@(%a+)%s*(.*)$")
      if tag then
        if not tags[tag] then
          problem(file, n, "unknown annotation @" .. tag)
        elseif tag == "class" then
          local name, parents = rest:match("^([%w_%.]+)%s*(.*)$")
          if not name then
            problem(file, n, "a class needs a name")
          else
            r.declared[name] = true
            class = name
            r.fields[name] = r.fields[name] or {}
            local p = parents:match("^:%s*(.*)$")
            if p then use(n, p) end
          end
        elseif tag == "alias" then
          local name, t = rest:match("^([%w_%.]+)%s*(.*)$")
          if not name then
            problem(file, n, "an alias needs a name")
          else
            r.declared[name] = true
            if t ~= "" then take_type(n, t, 1) end
          end
        elseif tag == "enum" then
          r.declared[rest:match("^[%w_%.]+") or ""] = true
        elseif tag == "field" then
          local s = rest:gsub("^public%s+", ""):gsub("^private%s+", ""):gsub("^protected%s+", "")
          local key = s:match("^%[(.-)%]")
          local name
          if key then
            use(n, key)
            s = s:match("^%b[]%s*(.*)$")
          else
            name, s = s:match("^([%w_]+)%??%s+(.*)$")
          end
          if not s then
            problem(file, n, "cannot read the field in: " .. l)
          else
            if name and class then r.fields[class][name] = true end
            take_type(n, s, 1)
          end
        elseif tag == "param" then
          local name, s = rest:match("^([%w_]+)%??%s+(.*)$")
          if not name then name, s = rest:match("^(%.%.%.)%s+(.*)$") end
          if not name then
            problem(file, n, "cannot read the parameter in: " .. l)
          else
            params[#params + 1] = name
            take_type(n, s, 1)
          end
        elseif tag == "return" or tag == "type" or tag == "overload" then
          if tag == "return" then
            -- "---@return any ..." declares any number of results
            nret = rest:find("...", 1, true) and math.huge or nret + 1
            local e = type_end(rest, 1)
            rtypes[#rtypes + 1] = e and rest:sub(1, e - 1) or rest
          end
          take_type(n, rest, 1)
        end
      elseif l:match("^%-%-%-|") then
        take_type(n, l:match("^%-%-%-|%s*(.*)$"), 1)
      elseif l:match("^%-%-") or l:match("^%s*$") then
        -- a comment or a blank line between annotations and their function
        if l:match("^%s*$") then params, nret, rtypes = {}, 0, {} end
      else
        local path, args = l:match("^function ([%w_%.]+)%((.-)%)")
        if path then
          r.functions[path] = true
          if nret > 0 then r.returns[path], r.return_types[path] = nret, rtypes end
        end
        if l:match("^function ") then
          args = args or l:match("^function [%w_%.:]+%((.-)%)") or ""
          local names = {}
          for a in args:gmatch("[^,%s]+") do names[#names + 1] = a end
          if table.concat(names, ",") ~= table.concat(params, ",") then
            problem(file, n, ("parameters (%s) and their annotations (%s) differ"):format(
              table.concat(names, ", "), table.concat(params, ", ")))
          end
        end
        params, nret, rtypes = {}, 0, {}
      end
    end
  end
  return r
end

-- Runs every type file as Lua, in one environment of their own; gives the errors.
function M.load_types(files)
  local env = setmetatable({}, { __index = function(t, k)
    local v = {}
    rawset(t, k, v)
    return v
  end })
  local errors = {}
  table.sort(files)
  -- the module's own file first, so that its sub-table files extend its table
  for _, file in ipairs(files) do
    local f, err = loadfile(file)
    if not f then
      errors[#errors + 1] = err
    else
      setfenv(f, env)
      local ok, e = pcall(f)
      if not ok then errors[#errors + 1] = file .. ": " .. tostring(e) end
    end
  end
  return errors, env
end

---------------------------------------------------------------------------------------
-- The README: a heading that names a module in backticks (and a sub-table in double quotes
-- after it) starts that module's part; deeper headings without a module stay in it. Every
-- table row whose first cell starts with a call in backticks (a name and a parenthesis)
-- documents the functions named by the backticked names in that cell; a first cell of bare
-- names (`track`) is a table of keys, not of functions.

-- The files of the reference: the front page and every docs/*.md.
function M.reference_files(root)
  local files = { root .. "/README.md" }
  local p = assert(io.popen(("ls %q/docs/*.md"):format(root)))
  for l in p:lines() do files[#files + 1] = l end
  p:close()
  return files
end

-- The documented functions of several files, as readme_functions gives them for one.
function M.reference_functions(paths, modules)
  local set, rows = {}, {}
  for _, path in ipairs(paths) do
    local s, r = M.readme_functions(path, modules)
    for k in pairs(s) do set[k] = true end
    for _, row in ipairs(r) do rows[#rows + 1] = { path, row[1], row[2] } end
  end
  return set, rows
end

-- Returns the set of documented functions as dotted paths, and a list of { line, path }.
function M.readme_functions(path, modules)
  local known = {}
  for _, m in ipairs(modules) do known[m] = true end
  local set, rows = {}, {}
  local levels = {}   -- heading level -> prefix in force
  local prefix
  for n, l in ipairs(lines_of(path)) do
    local hashes, title = l:match("^(#+)%s+(.*)$")
    if hashes then
      local level = #hashes
      local mod
      for m in title:gmatch("`([^`]+)`") do
        local name = m:match('^require%s*"([%w_]+)"$') or m
        if known[name] then mod = name break end
      end
      if mod then
        local sub = title:match('`[^`]+`%s*"([%w_]+)"')
        prefix = mod .. "." .. (sub and sub .. "." or "")
      else
        -- inherits from the nearest enclosing heading
        prefix = nil
        for k = level - 1, 1, -1 do
          if levels[k] ~= nil then prefix = levels[k] or nil break end
        end
      end
      for k = level, 9 do levels[k] = nil end
      levels[level] = prefix or false
    elseif prefix then
      local cell = l:gsub("\\|", "\1"):match("^|%s*(`[^|]*)|")
      if cell and cell:match("^`[%a_][%w_%.:]*%s*%(") then
        for code in cell:gmatch("`([^`]+)`") do
          local call = code:match("^([%a_][%w_%.:]*)%s*%(") or code:match("^([%a_][%w_%.:]*)$")
          if call then
            local name = call:match("([%w_]+)$")
            set[prefix .. name] = true
            rows[#rows + 1] = { n, prefix .. name }
          end
        end
      end
    end
  end
  return set, rows
end

-- The backticked qm_* names of the section whose heading is title, in any of the files.
function M.readme_section_names(paths, title)
  if type(paths) == "string" then paths = { paths } end
  local names, inside = {}, false
  local all = {}
  for _, path in ipairs(paths) do
    for _, l in ipairs(lines_of(path)) do all[#all + 1] = l end
    all[#all + 1] = "# end of " .. path
  end
  for _, l in ipairs(all) do
    if l:match("^#+%s") then
      inside = l:find(title, 1, true) ~= nil
    elseif inside then
      for n in l:gmatch("`(qm_[%w_]+)`") do names[n] = true end
    end
  end
  return names
end

-- The SDK functions the C API declares (ririv.h and ririv/<area>.h), with their headers.
function M.declared_sdk_functions(root)
  local set, by_header = {}, {}
  local p = assert(io.popen(("ls %q/ririv/include/ririv.h %q/ririv/include/ririv/*.h"):format(root, root)))
  for file in p:lines() do
    local text = table.concat(lines_of(file), "\n")
    local header = file:match("include/(.*)$")
    for name in text:gmatch("QM_API[^;(]-[%s%*](qm_[%w_]+)%s*%(") do
      set[name] = true
      by_header[header] = by_header[header] or {}
      table.insert(by_header[header], name)
    end
  end
  p:close()
  return set, by_header
end

return M
