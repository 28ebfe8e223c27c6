-- The control interface's own rules: what sim.fail takes, and what the module table holds.
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local helpers = require "sdk_helpers"
local pack = helpers.pack

local function errmsg(f, ...)
  local ok, e = pcall(f, ...)
  assert.is_false(ok)
  return e
end

describe("sim.fail", function()
  before_each(sim.reset)
  after_each(sim.reset)

  it("takes a status by name as it takes its number", function()
    for code, name in ipairs { "QM_STATUS_ERROR", "QM_STATUS_RESOURCE_BUSY",
                               "QM_STATUS_INVALID_PARAMETER", "QM_STATUS_RESOURCE_UNAVAILABLE" } do
      sim.fail("qm_get_serial_number", name, 1)
      assert.same({ n = 2, true, name }, pack(sdk.getSerialNumber()))
      sim.fail("qm_get_serial_number", code, 1)
      assert.same({ n = 2, true, name }, pack(sdk.getSerialNumber()))
    end
    -- once only, and a number the SDK never gives still works
    assert.same({ n = 2, nil, "GW7200-2611-004817" }, pack(sdk.getSerialNumber()))
    sim.fail("qm_get_serial_number", 77)
    assert.same({ n = 2, true, "UNKNOWN_ERROR" }, pack(sdk.getSerialNumber()))
    assert.same({ n = 2, true, "UNKNOWN_ERROR" }, pack(sdk.getSerialNumber()))
    sim.fail("qm_get_serial_number", nil)
    assert.same({ n = 2, nil, "GW7200-2611-004817" }, pack(sdk.getSerialNumber()))
  end)

  it("says what is wrong with a status or a function name, and arms nothing", function()
    local cases = {
      { { "qm_get_serial_number", "QM_STATUS_BUSY" },
        "unknown status 'QM_STATUS_BUSY' (expected a number or QM_STATUS_ERROR, " ..
        "QM_STATUS_RESOURCE_BUSY, QM_STATUS_INVALID_PARAMETER, QM_STATUS_RESOURCE_UNAVAILABLE, QM_STATUS_OK)" },
      { { "qm_get_serial_number", {} },
        'status expected (a number or a status name such as "QM_STATUS_ERROR"), got table' },
      { { "qm_get_serial_numbr", 1 }, "'qm_get_serial_numbr' is not a function of the SDK" },
      -- exported by the library, but part of the control interface, not of the SDK
      { { "ririv_sim_reset", 1 }, "'ririv_sim_reset' is not a function of the SDK" },
      { { "qm_get_serial_numbr", nil }, "'qm_get_serial_numbr' is not a function of the SDK" },
    }
    for _, c in ipairs(cases) do
      local e = errmsg(sim.fail, unpack(c[1], 1, 2))
      assert.truthy(e:find(c[2], 1, true), e)
    end
    assert.same({ n = 2, nil, "GW7200-2611-004817" }, pack(sdk.getSerialNumber()))
  end)
end)

describe("the control module", function()
  it("holds its calls only; events are reached through emit alone", function()
    for _, event in ipairs { "device", "kvpair", "internet" } do
      assert.is_nil(rawget(sim, event), event)
    end
    for _, name in ipairs { "reset", "fail", "calls", "clear_calls", "configure", "emit", "burst" } do
      assert.is_function(sim[name], name)
    end
    local e = errmsg(sim.emit, "burst", { count = 1 })
    assert.truthy(e:find("emit: unknown event 'burst'", 1, true), e)
  end)
end)

describe("the control module's option names", function()
  after_each(sim.reset)

  -- Each reader compares the whole string: a name cut at its NUL would be taken for another.
  it("refuses a name that holds a NUL, in every reader", function()
    local cases = {
      { sim.configure, { { deregistration = "wait\0x" } }, "invalid option 'wait'" },
      { sim.configure, { { interfaces = { { type = "nic\0x" } } } },
        "configure: field 'type' has no value 'nic'" },
      { sim.fail, { "qm_get_serial_number", "QM_STATUS_ERROR\0x" },
        "unknown status 'QM_STATUS_ERROR'" },
      { sim.ui_request, { "/x", "", 0, "get\0x" }, "invalid option 'get'" },
    }
    for _, c in ipairs(cases) do
      local e = errmsg(c[1], unpack(c[2], 1, 4))
      assert.truthy(e:find(c[3], 1, true), e)
    end
    -- nothing was armed or changed on the way
    assert.same({ n = 2, nil, "GW7200-2611-004817" }, pack(sdk.getSerialNumber()))
  end)
end)
