-- The upgrade example installs an image built by the image tool, and refuses a damaged one.
local loop = require "loop"

-- Runs gwhost with a script and its arguments; returns exit code, stdout, stderr.
local function run(script, ...)
  local out, err = os.tmpname(), os.tmpname()
  local cmd = string.format("timeout 60 %q %q", loop.gwhost, script)
  for _, a in ipairs { ... } do cmd = cmd .. string.format(" %q", a) end
  local ok, _, rc = os.execute(string.format("%s >%q 2>%q", cmd, out, err))
  if type(ok) == "number" then rc = ok >= 256 and math.floor(ok / 256) or ok end
  local function slurp(path)
    local f = assert(io.open(path, "rb"))
    local s = f:read("*a")
    f:close()
    os.remove(path)
    return s
  end
  return rc, slurp(out), slurp(err)
end

local function write(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

local function read(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

describe("upgrade example", function()
  local payload_path, image_path = os.tmpname(), os.tmpname()
  local chunks = {}
  for i = 1, 5000 do chunks[i] = string.format("%08d", i * 7919) end
  local payload = table.concat(chunks) -- 40000 bytes

  setup(function()
    write(payload_path, payload)
    local rc, out, err = run("examples/mkimage.lua", "5.4.0", payload_path, image_path)
    assert.equal(0, rc, err)
    assert.truthy(out:find("version 5.4.0, 40000 payload bytes, crc32 ", 1, true), out)
  end)
  teardown(function()
    os.remove(payload_path)
    os.remove(image_path)
  end)

  it("builds an image the simulated SDK agrees with", function()
    local sim = require "ririv_sim"
    local img = read(image_path)
    assert.equal(40028, #img)
    assert.equal("RVFW5.4.0" .. string.rep("\0", 11), img:sub(1, 20))
    local function le32(s, at)
      local a, b, c, d = s:byte(at, at + 3)
      return a + b * 256 + c * 65536 + d * 16777216
    end
    assert.equal(40000, le32(img, 21))
    assert.equal(sim.crc32(payload), le32(img, 25))
    assert.equal(payload, img:sub(29))
  end)

  it("streams a good image with progress and shows it in the backup slot", function()
    local rc, out, err = run("examples/upgrade.lua", image_path)
    assert.equal(0, rc, err)
    assert.equal("", err)
    for _, want in ipairs {
      "upgrade:  40%% %(16384/40028 bytes%)\nupgrade:  81%% %(32768/40028 bytes%)\n" ..
        "upgrade: 100%% %(40028/40028 bytes%)\n",
      "upgrade done: image installed, active after the next reset\n",
      "slot firmware +5%.3%.0 +29360128 bytes %(active%)\nslot firmware +5%.4%.0 +40000 bytes\n$",
    } do
      assert.truthy(out:find(want), "missing " .. want .. " in:\n" .. out)
    end
  end)

  it("ends with the SDK's refusal for a corrupted image and installs nothing", function()
    local img = read(image_path)
    local bad_path = os.tmpname()
    write(bad_path, img:sub(1, 20000) .. string.char((img:byte(20001) + 1) % 256) .. img:sub(20002))
    local rc, out, err = run("examples/upgrade.lua", bad_path)
    os.remove(bad_path)
    assert.equal(0, rc, err)
    assert.truthy(out:find("upgrade: 100% (40028/40028 bytes)\n" ..
      "upgrade refused: QM_STATUS_ERROR (nothing installed)\n", 1, true), out)
    assert.truthy(out:find("slot firmware +5%.2%.7 +29097984 bytes\n$"), out)
    assert.falsy(out:find("5.4.0", 1, true), out)
  end)

  it("tells what is missing", function()
    local rc, out, err = run("examples/upgrade.lua", "/nonexistent/image")
    assert.equal(1, rc)
    assert.equal("", out)
    assert.truthy(err:find("No such file or directory", 1, true), err)
  end)
end)
