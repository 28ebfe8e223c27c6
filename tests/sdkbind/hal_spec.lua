local sim = require "ririv_sim"
local sdk = require "sdkbind"
local helpers = require "sdk_helpers"
local loop = require "loop"
local ffi = require "ffi"
local pack, args_of = helpers.pack, helpers.args_of
local hal = sdk.hal

before_each(function() sim.reset() end)

describe("hal", function()
  it("holds serialSetConfig and nothing else", function()
    helpers.assert_functions(hal, 1, { "serialSetConfig" })
  end)

  it("sends the mode and termination that the type and option stand for", function()
    local cases = {
      { { "/dev/ttyS2" }, { mode = 1, termination = 0 } },
      { { "/dev/ttyS2", "rs232" }, { mode = 1, termination = 0 } },
      { { "/dev/ttyS2", "rs232", "terminate" }, { mode = 1, termination = 0 } },
      { { "/dev/ttyS2", "rs485" }, { mode = 2, termination = 0 } },
      { { "/dev/ttyS2", "rs485", "none" }, { mode = 2, termination = 0 } },
      { { "/dev/ttyS2", "rs485", "terminate" }, { mode = 2, termination = 1 } },
      { { "/dev/ttyS2", nil, "terminate" }, { mode = 1, termination = 0 } },
    }
    for i, case in ipairs(cases) do
      sim.clear_calls()
      local r = pack(hal.serialSetConfig(unpack(case[1], 1, 3)))
      assert.equal(2, r.n, "case " .. i)
      assert.is_nil(r[1], "case " .. i)
      assert.is_boolean(r[2], "case " .. i)
      assert.same({ { "/dev/ttyS2", case[2] } }, args_of("qm_hal_serial_set_config"), "case " .. i)
    end
  end)

  it("answers true when the mode really changed, and the port keeps what was set", function()
    local steps = {
      { { "rs485" }, true, { type = "rs485", option = "none", rs485 = true } },
      { { "rs485", "terminate" }, false, { type = "rs485", option = "terminate", rs485 = true } },
      { { "rs485", "terminate" }, false, { type = "rs485", option = "terminate", rs485 = true } },
      { {}, true, { type = "rs232", option = "none", rs485 = true } },
      { { "rs232" }, false, { type = "rs232", option = "none", rs485 = true } },
    }
    for i, s in ipairs(steps) do
      assert.same({ n = 2, nil, s[2] }, pack(hal.serialSetConfig("/dev/ttyS2", unpack(s[1], 1, 2))),
        "step " .. i)
      assert.same(s[3], sim.serial_ports()["/dev/ttyS2"], "step " .. i)
    end
    assert.same({ type = "rs232", option = "none", rs485 = false }, sim.serial_ports()["/dev/ttyS1"])
  end)

  it("raises argument errors before any SDK call", function()
    local set = hal.serialSetConfig
    local cases = {
      { function() set() end, "bad argument #1 to '?' (string expected, got no value)" },
      { function() set({}) end, "(string expected, got table)" },
      { function() set("/dev/ttyS2", "rs422") end, "(invalid option 'rs422')" },
      { function() set("/dev/ttyS2", 1) end, "(invalid option '1')" },
      { function() set("/dev/ttyS2", "rs485", "on") end, "(invalid option 'on')" },
      { function() set("/dev/ttyS2", "rs232", "bogus") end, "(invalid option 'bogus')" },
      -- names are whole strings
      { function() set("/dev/ttyS2", "rs485\0x") end, "(invalid option 'rs485')" },
      { function() set("/dev/ttyS2", "rs485", "terminate\0") end, "(invalid option 'terminate')" },
      { function() set("/dev/ttyS2\0/dev/ttyS1") end, "(port name holds a NUL)" },
    }
    for i, case in ipairs(cases) do
      local ok, err = pcall(case[1])
      assert.is_false(ok, "case " .. i)
      local want = case[2]:gsub("^bad argument #1 to '%?' ", "")
      assert.truthy(tostring(err):find(want, 1, true), "case " .. i .. ": " .. tostring(err))
    end
    assert.same({}, sim.calls())
  end)

  it("gives the SDK's refusals as status results and leaves the port as it was", function()
    local cases = {
      { { "/dev/ttyS9" }, "QM_STATUS_INVALID_PARAMETER" },
      { { "ttyS2" }, "QM_STATUS_INVALID_PARAMETER" },
      { { "/dev/ttyS1", "rs485" }, "QM_STATUS_RESOURCE_UNAVAILABLE" },
    }
    for i, case in ipairs(cases) do
      assert.same({ n = 2, true, case[2] }, pack(hal.serialSetConfig(unpack(case[1]))), "case " .. i)
    end
    for _, s in ipairs { { 1, "QM_STATUS_ERROR" }, { 2, "QM_STATUS_RESOURCE_BUSY" }, { 7, "UNKNOWN_ERROR" } } do
      sim.fail("qm_hal_serial_set_config", s[1], 1)
      assert.same({ n = 2, true, s[2] }, pack(hal.serialSetConfig("/dev/ttyS2", "rs485")))
    end
    assert.same({ type = "rs232", option = "none", rs485 = true }, sim.serial_ports()["/dev/ttyS2"])
    assert.same({ type = "rs232", option = "none", rs485 = false }, sim.serial_ports()["/dev/ttyS1"])
  end)

  it("serves the ports that the simulation is configured with", function()
    sim.configure { serial = {
      ["/dev/ttyUSB0"] = { type = "rs485", option = "terminate" },
      ["/dev/ttyS5"] = { type = 9, rs485 = true },
    } }
    assert.same({
      ["/dev/ttyUSB0"] = { type = "rs485", option = "terminate", rs485 = true },
      ["/dev/ttyS5"] = { type = 9, option = "none", rs485 = true },
    }, sim.serial_ports())
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(hal.serialSetConfig("/dev/ttyS1")))
    assert.same({ n = 2, nil, true }, pack(hal.serialSetConfig("/dev/ttyS5", "rs485")))
    assert.same({ n = 2, nil, true }, pack(hal.serialSetConfig("/dev/ttyUSB0")))
    assert.equal("rs232", sim.serial_ports()["/dev/ttyUSB0"].type)
  end)
end)

-- What only a caller other than the binding can send: the SDK's own checks.
describe("the simulated SDK's serial configuration", function()
  ffi.cdef [[
    typedef struct { int32_t mode; int32_t termination; } hal_spec_config;
    int qm_hal_serial_set_config(const char *port, const hal_spec_config *config, uint32_t *answer);
  ]]
  local lib = ffi.load(loop.build_dir .. "/lib/libririv.so")

  it("refuses an unknown mode and termination with RS-232, and sets answer only on a change", function()
    local cases = {
      { 0, 0, 3, 99 }, { 3, 0, 3, 99 }, { 1, 1, 3, 99 }, { 2, 2, 3, 99 }, { 2, 1, 0, 1 }, { 2, 0, 0, 99 },
    }
    for i, c in ipairs(cases) do
      local config = ffi.new("hal_spec_config", c[1], c[2])
      local answer = ffi.new("uint32_t[1]", 99)
      assert.equal(c[3], lib.qm_hal_serial_set_config("/dev/ttyS2", config, answer), "case " .. i)
      assert.equal(c[4], answer[0], "case " .. i)
    end
    assert.same({ type = "rs485", option = "none", rs485 = true }, sim.serial_ports()["/dev/ttyS2"])
  end)
end)
