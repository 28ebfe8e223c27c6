describe("sysconst", function()
  local c = require "sysconst"

  it("has exactly the six tables, two of them empty", function()
    local keys = {}
    for k in pairs(c) do keys[#keys + 1] = k end
    table.sort(keys)
    assert.same({ "error", "file", "net", "sig", "ssl", "ws" }, keys)
    assert.is_nil(next(c.ws))
    assert.is_nil(next(c.ssl))
  end)

  it("has the target's counts and integer values", function()
    local counts = { net = 3, file = 29, error = 79, sig = 34 }
    for name, n in pairs(counts) do
      local seen = 0
      for k, v in pairs(c[name]) do
        seen = seen + 1
        assert.is_string(k)
        assert.equal("number", type(v))
        assert.equal(math.floor(v), v, k)
      end
      assert.equal(n, seen, name)
    end
  end)

  it("gives the platform's numbers, aliases included", function()
    local cases = {
      { "net", "AF_INET6", 10 }, { "file", "O_CREAT", 64 }, { "file", "O_APPEND", 1024 },
      { "file", "S_IFMT", 61440 }, { "file", "S_IFSOCK", 49152 }, { "file", "S_IRWXU", 448 },
      { "error", "EAGAIN", 11 }, { "error", "EWOULDBLOCK", 11 }, { "error", "ENOTSUP", 95 },
      { "error", "EOPNOTSUPP", 95 }, { "error", "ECANCELED", 125 }, { "error", "EBADF", 9 },
      { "sig", "SIGABRT", 6 }, { "sig", "SIGIOT", 6 }, { "sig", "SIGIO", 29 },
      { "sig", "SIGPOLL", 29 }, { "sig", "SIGSYS", 31 }, { "sig", "SIGUNUSED", 31 },
      { "sig", "SIGSTKFLT", 16 },
    }
    for _, case in ipairs(cases) do
      assert.equal(case[3], c[case[1]][case[2]], case[2])
    end
    assert.is_nil(c.file.O_NONBLOCK)
    assert.is_nil(c.file.O_DIRECTORY)
  end)

  it("builds a new table on each load and sets no global", function()
    local open = package.loadlib(package.searchpath("sysconst", package.cpath), "luaopen_sysconst")
    local again = open()
    assert.are_not.equal(c, again)
    assert.same(c, again)
    assert.is_nil(rawget(_G, "sysconst"))
    assert.is_nil(getmetatable(again))
  end)
end)
