local sim = require "ririv_sim"
local sdk = require "sdkbind"
local bit = require "bit"
local helpers = require "sdk_helpers"
local pack, args_of, collect, journal_of = helpers.pack, helpers.args_of, helpers.collect,
  helpers.journal_of
local upgrade = sdk.upgrade

local function le32(n)
  return string.char(bit.band(n, 0xFF), bit.band(bit.rshift(n, 8), 0xFF),
    bit.band(bit.rshift(n, 16), 0xFF), bit.band(bit.rshift(n, 24), 0xFF))
end

-- An image of the service's format; fields can be overridden to make bad ones.
local function image(payload, o)
  o = o or {}
  local version = o.version or "5.4.0"
  return (o.magic or "RVFW") .. version .. string.rep("\0", 16 - #version)
    .. le32(o.length or #payload) .. le32(o.crc or sim.crc32(payload)) .. payload
end

local function send(h, img)
  for i = 1, #img, 16384 do
    assert.same({ n = 1 }, pack(upgrade.data(h, img:sub(i, i + 16383))))
  end
end

local function slots()
  local err, list = sdk.getSlotList()
  assert.is_nil(err)
  return list
end

local function payload(n)
  local t = {}
  for i = 1, n do t[i] = string.char((i * 7 + 3) % 256) end
  return table.concat(t)
end

before_each(function() sim.reset() end)
after_each(function()
  -- an upgrade left open by a failing test must not make the next one busy
  collect()
end)

describe("upgrade", function()
  it("holds start, data and stop and nothing else", function()
    helpers.assert_functions(upgrade, 3, { "start", "data", "stop" })
  end)

  it("runs one session at a time, with a handle of its own kind", function()
    local r = pack(upgrade.start())
    assert.equal(2, r.n)
    assert.is_nil(r[1])
    local h = r[2]
    assert.equal("userdata", type(h))
    assert.equal("qm_upgrade_handle.proc", getmetatable(h).__name)
    assert.equal(getmetatable(h), debug.getregistry()["qm_upgrade_handle.proc"])
    assert.same({ open = true, handle = 1, length = 0, crc = 0, chunks = 0 }, sim.upgrade_image())

    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(upgrade.start()))
    assert.equal(1, #sim.calls("qm_upgrade_start"), "a busy start makes no SDK call")

    -- an empty image is refused, and the session is over
    assert.same({ n = 2, true, "QM_STATUS_ERROR" }, pack(upgrade.stop(h)))
    assert.same({ { 1 } }, args_of("qm_upgrade_stop"))
    local err, h2 = upgrade.start()
    assert.is_nil(err)
    assert.equal(2, sim.upgrade_image().handle, "the SDK's next value")
    upgrade.stop(h2)
  end)

  it("gives a failed start as a status result, and nothing becomes active", function()
    for _, s in ipairs { { 1, "QM_STATUS_ERROR" }, { 2, "QM_STATUS_RESOURCE_BUSY" },
                         { 4, "QM_STATUS_RESOURCE_UNAVAILABLE" } } do
      sim.fail("qm_upgrade_start", s[1], 1)
      assert.same({ n = 2, true, s[2] }, pack(upgrade.start()))
    end
    local err, h = upgrade.start()
    assert.is_nil(err)
    upgrade.stop(h)
  end)

  it("passes chunks of up to 16384 bytes and refuses a longer one without an SDK call", function()
    local _, h = upgrade.start()
    sim.clear_calls()
    assert.same({ n = 1 }, pack(upgrade.data(h, string.rep("a", 16384))))
    assert.same({ n = 1 }, pack(upgrade.data(h, "")))
    assert.same({ n = 1 }, pack(upgrade.data(h, 1234)), "a number goes as its text")
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.data(h, string.rep("a", 16385))))
    assert.same({ { 1, 16384 }, { 1, 0 }, { 1, 4 } }, args_of("qm_upgrade_data"))
    assert.equal(16388, sim.upgrade_image().length)
    assert.equal(sim.crc32(string.rep("a", 16384) .. "1234"), sim.upgrade_image().crc)
    upgrade.stop(h)
  end)

  it("checks its arguments: the handle always, the chunk only for the active handle", function()
    local _, h = upgrade.start()
    local cases = {
      { function() upgrade.data() end, "qm_upgrade_handle.proc expected, got no value" },
      { function() upgrade.data(newproxy(true), "x") end, "qm_upgrade_handle.proc expected, got userdata" },
      { function() upgrade.data(sdk.gcdummy, "x") end, "qm_upgrade_handle.proc expected, got userdata" },
      { function() upgrade.stop("h") end, "qm_upgrade_handle.proc expected, got string" },
      { function() upgrade.data(h) end, "string expected, got no value" },
      { function() upgrade.data(h, {}) end, "string expected, got table" },
    }
    sim.clear_calls()
    for i, case in ipairs(cases) do
      local ok, err = pcall(case[1])
      assert.is_false(ok, "case " .. i)
      assert.truthy(tostring(err):find(case[2], 1, true), "case " .. i .. ": " .. tostring(err))
    end
    assert.same({}, sim.calls())
    assert.is_true(sim.upgrade_image().open)
    upgrade.stop(h)

    -- stale now: the chunk is not looked at
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.data(h)))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.data(h, {})))
  end)

  it("leaves a stale handle without effect", function()
    local _, h = upgrade.start()
    send(h, image("x"))
    assert.same({ n = 1 }, pack(upgrade.stop(h)))
    sim.clear_calls()
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.data(h, "chunk")))
    -- refused, so that "refused and ... or installed" does not read it as installed
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.stop(h)))
    getmetatable(h).__gc(h)
    assert.same({}, sim.calls())
  end)

  it("keeps the session after a failed data call and ends it after a failed stop", function()
    local _, h = upgrade.start()
    sim.fail("qm_upgrade_data", 1, 1)
    assert.same({ n = 2, true, "QM_STATUS_ERROR" }, pack(upgrade.data(h, "abc")))
    assert.same({ n = 1 }, pack(upgrade.data(h, "abc")))
    sim.fail("qm_upgrade_stop", 4, 1)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, pack(upgrade.stop(h)))
    sim.clear_calls()
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.stop(h)))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.data(h, "abc")))
    assert.same({}, sim.calls())
    -- the next start is the SDK's to judge (this one still holds the failed session open)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(upgrade.start()))
    assert.equal(1, #sim.calls("qm_upgrade_start"))

    -- a stop that fails on its own merits (a bad image) ends the session in the SDK too
    sim.reset()
    local _, h2 = upgrade.start()
    assert.same({ n = 2, true, "QM_STATUS_ERROR" }, pack(upgrade.stop(h2)))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.stop(h2)))
    local err, h3 = upgrade.start()
    assert.is_nil(err)
    upgrade.stop(h3)
  end)

  it("installs a good image into the backup firmware slot, active after the next reset", function()
    local body = payload(40000)
    local img = image(body)
    local before = slots()
    local _, h = upgrade.start()
    send(h, img)
    assert.same({ open = true, handle = 1, length = #img, crc = sim.crc32(img), chunks = 3 },
      sim.upgrade_image())
    assert.same({ n = 1 }, pack(upgrade.stop(h)))
    assert.is_false(sim.upgrade_image().open)

    local after = slots()
    assert.same(before[1], after[1])
    assert.same(before[2], after[2], "the running firmware is untouched")
    assert.same({ type = "firmware", active = false, size = 40000, version = "5.4.0", uid = before[3].uid },
      after[3])

    assert.is_nil(sdk.resetSystem())
    local booted = slots()
    assert.is_false(booted[2].active)
    assert.is_true(booted[3].active)
    assert.equal("5.4.0", booted[3].version)
  end)

  it("refuses a bad image with status 1 and installs nothing", function()
    local body = payload(20000)
    local good = image(body)
    local cases = {
      { "wrong magic", image(body, { magic = "RVFX" }) },
      { "payload cut short", good:sub(1, -2) },
      { "bytes beyond the payload", good .. "\0" },
      { "length too small", image(body, { length = #body - 1 }) },
      { "CRC off by one bit", image(body, { crc = bit.bxor(sim.crc32(body), 1) }) },
      { "one payload byte changed", good:sub(1, 1000) .. "X" .. good:sub(1002) },
      { "header cut short", good:sub(1, 27) },
      { "nothing sent", "" },
      { "no version", image(body, { version = "" }) },
    }
    local before = slots()
    for _, case in ipairs(cases) do
      local _, h = upgrade.start()
      send(h, case[2])
      assert.same({ n = 2, true, "QM_STATUS_ERROR" }, pack(upgrade.stop(h)), case[1])
      assert.same(before, slots(), case[1])
    end
    local _, h = upgrade.start()
    send(h, good)
    assert.same({ n = 1 }, pack(upgrade.stop(h)), "the good one still goes after them")
  end)

  it("reports a gateway without a backup firmware slot", function()
    sim.configure { slots = { { type = "firmware", active = true, size = 1, version = "5.3.0", uid = "fw-a" } } }
    local _, h = upgrade.start()
    send(h, image(payload(100)))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, pack(upgrade.stop(h)))
    assert.equal("5.3.0", slots()[1].version)
  end)

  it("stops the upgrade when the active handle is collected", function()
    -- relies on the handle being collected: nothing else holds it
    local _, h = upgrade.start()
    local weak = setmetatable({ h }, { __mode = "v" })
    upgrade.data(h, "abc")
    sim.clear_calls()
    h = nil
    collect()
    assert.is_nil(weak[1])
    assert.same({ { 1 } }, args_of("qm_upgrade_stop"))
    assert.is_false(sim.upgrade_image().open)
    local err, h2 = upgrade.start()
    assert.is_nil(err)
    upgrade.stop(h2)
  end)

  it("lets its finaliser, called by hand, stop only the active handle", function()
    local _, h = upgrade.start()
    local gc = getmetatable(h).__gc
    sim.clear_calls()
    for _, v in ipairs { 42, "x", {}, newproxy(true), sdk.gcdummy } do
      assert.same({ n = 0 }, pack(gc(v)))
    end
    gc()
    assert.same({}, sim.calls())
    assert.same({ n = 0 }, pack(gc(h)))
    assert.same({ { 1 } }, args_of("qm_upgrade_stop"))
    gc(h)
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.stop(h)))
    assert.equal(1, #sim.calls("qm_upgrade_stop"))
  end)

  -- Handles are 32-bit words: above 2^31 they must reach the journal and the image whole,
  -- beyond the 31 bits of the target's Lua integers.
  it("keeps handle values above 2^31 whole", function()
    for _, v in ipairs { 2 ^ 31, 2 ^ 32 - 16 } do
      sim.configure { upgrade = { reuse = v } }
      local err, h = upgrade.start()
      assert.is_nil(err)
      assert.equal(v, sim.upgrade_image().handle)
      sim.clear_calls()
      assert.is_nil((upgrade.data(h, "abc")))
      assert.same({ { v, 3 } }, args_of("qm_upgrade_data"))
      upgrade.stop(h)
    end
  end)

  it("keeps a stale handle away from a newer session that got the same SDK value", function()
    sim.configure { upgrade = { reuse = 7 } }
    local _, h1 = upgrade.start()
    local weak = setmetatable({ h1 }, { __mode = "v" })
    upgrade.stop(h1)
    local err, h2 = upgrade.start()
    assert.is_nil(err)
    assert.equal(7, sim.upgrade_image().handle, "the SDK handed out the same value")
    upgrade.data(h2, "good")

    sim.clear_calls()
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.data(h1, "evil")))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.stop(h1)))
    h1 = nil
    collect() -- relies on the stale handle being collected here
    assert.is_nil(weak[1])
    assert.same({}, sim.calls())
    assert.is_true(sim.upgrade_image().open)
    assert.equal(4, sim.upgrade_image().length)

    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(upgrade.start()))
    assert.same({ n = 1 }, pack(upgrade.data(h2, "more")))
    assert.equal(sim.crc32("goodmore"), sim.upgrade_image().crc)
    upgrade.stop(h2)
  end)

  it("is aborted by the SDK's de-initialisation", function()
    local ffi = require "ffi"
    ffi.cdef "int qm_init(const char *client_name); int qm_deinit(void);"
    local lib = ffi.load(require("loop").build_dir .. "/lib/libririv.so")
    local _, h = upgrade.start()
    upgrade.data(h, "abc")
    lib.qm_deinit()
    lib.qm_init("luvitririv")
    assert.is_false(sim.upgrade_image().open)
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(upgrade.stop(h)))
  end)

  it("has the standard CRC-32", function()
    assert.equal(0xCBF43926, sim.crc32("123456789"))
    assert.equal(0, sim.crc32(""))
  end)
end)

describe("upgrade teardown", function()
  it("stops a running upgrade before qm_deinit when the state closes", function()
    local rc, lines, _, err = journal_of([[
      local sdk = require "sdkbind"
      local err, h = sdk.upgrade.start()
      assert(err == nil)
      assert(sdk.upgrade.data(h, "RVFW") == nil)
      held = h
    ]])
    assert.equal(0, rc, err)
    assert.same({ 'qm_init "luvitririv"', "qm_upgrade_start", "qm_upgrade_data 1 4",
                  "qm_upgrade_stop 1", "qm_deinit" }, lines)
  end)

  it("stops it when the module is let go, and the handle then reaches the SDK no more", function()
    local rc, lines, out, err = journal_of([[
      local sdk = require "sdkbind"
      local up = sdk.upgrade
      local err, h = up.start()
      sdk.gcdummy = nil
      collectgarbage() collectgarbage()
      print(pcall(up.data, h, "x"))
      print(pcall(up.stop, h))
      h = nil
      collectgarbage() collectgarbage()
    ]])
    assert.equal(0, rc, err)
    assert.equal("false\tsdkbind is closed\nfalse\tsdkbind is closed\n", out)
    assert.same({ 'qm_init "luvitririv"', "qm_upgrade_start", "qm_upgrade_stop 1", "qm_deinit" }, lines)
  end)

  it("cannot start once the module is closed, and makes no SDK call", function()
    local rc, lines, out, err = journal_of([[
      local sdk = require "sdkbind"
      local up = sdk.upgrade
      sdk.gcdummy = nil
      collectgarbage() collectgarbage()
      print(pcall(up.start))
    ]])
    assert.equal(0, rc, err)
    assert.equal("false\tsdkbind is closed\n", out)
    assert.same({ 'qm_init "luvitririv"', "qm_deinit" }, lines)
  end)

  it("closes without an SDK call when no upgrade runs", function()
    local rc, lines, _, err = journal_of([[
      local sdk = require "sdkbind"
      local _, h = sdk.upgrade.start()
      sdk.upgrade.stop(h)
      held = h
    ]])
    assert.equal(0, rc, err)
    assert.same({ 'qm_init "luvitririv"', "qm_upgrade_start", "qm_upgrade_stop 1", "qm_deinit" }, lines)
  end)
end)
