local sdk = require "sdkbind"
local loop = require "loop"
local sms = sdk.sms

local function pack(...) return { n = select("#", ...), ... } end

local function bytes(h)
  return (h:gsub("%s", ""):gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end))
end

local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02X", c:byte()) end))
end

local function parsed(pdu)
  local r = pack(sms.pduParse(pdu))
  assert.equal(2, r.n)
  assert.is_nil(r[1], r[2])
  return r[2]
end

-- The concatenation reference of a multipart message, as pduParse reads it back.
local long = string.rep("a", 161)
local function pdu_ref(pdus) return parsed(pdus[1]).part_refno end
local function cdma_ref(pdu)
  local err, t = sms.cdmaParse(pdu)
  assert.is_nil(err, t)
  return t.part_refno
end

local function error_of(f, ...)
  local ok, err = pcall(f, ...)
  assert.is_false(ok)
  return err
end

local DA = "0B916407281553F8" -- +46708251358
local SCTS = "42211332958500"  -- 24/12/31 23:59:58

describe("pduCreate", function()
  it("builds the SMS-SUBMIT a modem takes in PDU mode", function()
    assert.same({ bytes("0001000B916407281553F800000AE8329BFD4697D9EC37") },
      sms.pduCreate("+46708251358", "hellohello"))
    assert.same({ bytes("07917283010010F50100048110320000 0162") },
      sms.pduCreate("0123", "b", { smsc = "+27381000015" }))
  end)

  it("chooses the coding from the text and the options", function()
    local cases = {
      { "abc", nil, "00" },
      { "abc", { flash = 1 }, "10" },
      { "abc", { force_ucs2 = 1 }, "08" },
      { "abc", { flash = 1, force_ucs2 = 1 }, "18" },
      { "abc", { flash = 0, force_ucs2 = 0 }, "00" },
      { "abc", { flash = 1.5 }, "00" },
      { "€ and [x]", nil, "00" },
      { "日本", nil, "08" },
    }
    for _, c in ipairs(cases) do
      local pdus = sms.pduCreate("+46708251358", c[1], c[2])
      assert.equal(1, #pdus)
      assert.equal("0001000B916407281553F800" .. c[3], hex(pdus[1]):sub(1, 26), c[1])
    end
  end)

  it("splits long texts into parts that read back whole", function()
    local cases = {
      { string.rep("x", 160), 1, 0 },
      { string.rep("x", 161), 2, 0 },
      { string.rep("ж", 70), 1, 2 },
      { string.rep("ж", 201), 3, 2 },
      { string.rep("ж", 66) .. "\240\159\152\128" .. string.rep("ж", 5), 2, 2 },
    }
    for _, c in ipairs(cases) do
      local pdus = sms.pduCreate("+46708251358", c[1], { id = 77 })
      assert.equal(c[2], #pdus)
      local text = {}
      for i, pdu in ipairs(pdus) do
        local t = parsed(pdu)
        assert.equal(c[3], t.coding)
        assert.equal(#pdus, t.part_count)
        assert.equal(i, t.part_index)
        assert.equal(#pdus > 1 and 77 or 0, t.part_refno)
        text[i] = t.text
      end
      assert.equal(c[1], table.concat(text))
    end
  end)

  it("returns nothing when the codec cannot build the message", function()
    local cases = {
      { "not a number", "x" },
      { "", "x" },
      { "123", "\255" },
      { "123", "x", { smsc = "+1x" } },
      { "1", string.rep("a", 153 * 255 + 1) },
      -- the codec takes C strings: a NUL would cut the text or address short
      { "123", "cut\0here" },
      { "123\0" .. "4", "x" },
      { "123", "x", { smsc = "+1\0" .. "2" } },
    }
    for _, c in ipairs(cases) do
      assert.equal(0, pack(sms.pduCreate(c[1], c[2], c[3])).n, c[1])
    end
  end)
end)

describe("option tables", function()
  it("raise for a value of the wrong type", function()
    local cases = {
      { sms.pduCreate, { smsc = 1 }, "smsc", "string" },
      { sms.pduCreate, { smsc = true }, "smsc", "string" },
      { sms.pduCreate, { id = "3" }, "id", "number" },
      { sms.pduCreate, { flash = true }, "flash", "number" },
      { sms.pduCreate, { force_ucs2 = "1" }, "force_ucs2", "number" },
      { sms.cdmaCreate, { id = {} }, "id", "number" },
      { sms.cdmaCreate, { flash = true }, "flash", "number" },
      { sms.cdmaCreate, { force_ucs2 = false }, "force_ucs2", "number" },
    }
    for _, c in ipairs(cases) do
      assert.equal(string.format("option table key %s is expected to be a %s", c[3], c[4]),
        error_of(c[1], "123", "x", c[2]))
    end
    -- cdmaCreate has no "smsc": whatever is there is not looked at.
    assert.equal(1, pack(sms.cdmaCreate("123", "x", { smsc = 1 })).n)
  end)

  it("raise the standard argument errors for the leading strings", function()
    for _, f in ipairs({ sms.pduCreate, sms.cdmaCreate }) do
      assert.matches("bad argument #1", error_of(f))
      assert.matches("bad argument #2", error_of(f, "123"))
      assert.matches("bad argument #1", error_of(f, {}, "x"))
      assert.matches("bad argument #2", error_of(f, "123", nil, { id = 1 }))
    end
  end)

  it("are read only from the top of the stack", function()
    local base = pdu_ref(sms.pduCreate("1", long))
    assert.equal(base + 1, pdu_ref(sms.pduCreate("1", long, { id = 7 }, 4)))
    assert.equal(base + 2, pdu_ref(sms.pduCreate("1", long, { id = 7 }, nil)))
    assert.equal(7, pdu_ref(sms.pduCreate("1", long, { id = 7 })))
  end)

  it("keep a text given by __index alive while later options collect garbage", function()
    -- the centre's text is made afresh each time (an equal literal anywhere in this file would keep it alive)
    local function centre() return "+4420" .. tostring(7946001) end
    -- built in a frame of its own, so no stack slot of this one still holds that text
    local want = (function() return sms.pduCreate("0123", "b", { smsc = centre(), id = 9 }) end)()
    local keep = {}
    local opts = setmetatable({}, { __index = function(_, k)
      if k == "smsc" then return centre() end
      if k == "id" then
        collectgarbage()
        collectgarbage()
        -- reuse the freed memory with other texts of the same size
        for i = 1, 2000 do keep[i] = "+9911" .. tostring(1000000 + i) end
        return 9
      end
    end })
    assert.same(want, sms.pduCreate("0123", "b", opts))
    -- nor did the codec write into the memory those texts took over
    for i = 1, 2000 do assert.equal("+9911" .. tostring(1000000 + i), keep[i]) end
  end)

  it("take the low 8 bits of an integral id and 0 for any other number", function()
    local base = pdu_ref(sms.pduCreate("1", long))
    local cases = { { 300, 44 }, { 1.5, 0 }, { -1, 255 }, { 2 ^ 40, 0 }, { 255, 255 }, { 0, 0 } }
    for _, c in ipairs(cases) do
      assert.equal(c[2], pdu_ref(sms.pduCreate("1", long, { id = c[1] })), c[1])
      assert.equal(c[2], cdma_ref(sms.cdmaCreate("1", "x", { id = c[1] })), c[1])
    end
    -- Explicit ids leave the counter alone; an absent or nil id uses it.
    assert.equal(base + 1, pdu_ref(sms.pduCreate("1", long, { id = nil, flash = 0 })))
  end)
end)

describe("reference counters", function()
  it("count 0, 1, ... from loading and wrap after 256, apart for GSM and CDMA", function()
    local rc, out, err = loop.spawn([[
      local sms = require("sdkbind").sms
      local long = string.rep("a", 161)
      local pdu, cdma = {}, {}
      for i = 1, 257 do
        pdu[i] = select(2, sms.pduParse(sms.pduCreate("1", long)[1])).part_refno
        if i % 3 == 0 then
          cdma[#cdma + 1] = select(2, sms.cdmaParse(sms.cdmaCreate("1", "x"))).part_refno
        end
      end
      print(table.concat(pdu, " "))
      print(table.concat(cdma, " "))
    ]])
    assert.equal(0, rc, err)
    local pdu, cdma = out:match("^([^\n]*)\n([^\n]*)\n$")
    local want_pdu, want_cdma = {}, {}
    for i = 1, 257 do want_pdu[i] = (i - 1) % 256 end
    for i = 1, 85 do want_cdma[i] = i - 1 end
    assert.equal(table.concat(want_pdu, " "), pdu)
    assert.equal(table.concat(want_cdma, " "), cdma)
  end)

  it("use a value up once the id is read, even when a later option fails", function()
    local base = pdu_ref(sms.pduCreate("1", long))
    error_of(sms.pduCreate, "1", long, { flash = true })
    error_of(sms.pduCreate, "1", long, { force_ucs2 = "x" })
    error_of(sms.pduCreate, "1", long, { smsc = 1 }) -- fails before the id is read
    sms.pduCreate("1", "one part")
    assert.equal((base + 4) % 256, pdu_ref(sms.pduCreate("1", long)))

    base = cdma_ref(sms.cdmaCreate("1", "x"))
    error_of(sms.cdmaCreate, "1", "x", { flash = true })
    assert.equal(0, pack(sms.cdmaCreate("1", "\255")).n)
    assert.equal((base + 3) % 256, cdma_ref(sms.cdmaCreate("1", "x")))
  end)
end)

describe("pduParse", function()
  it("returns nil and every field of a classic SMS-DELIVER", function()
    local r = pack(sms.pduParse(bytes(
      "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37")))
    assert.equal(2, r.n)
    assert.is_nil(r[1])
    assert.same({
      service_center = "+27381000015", sender = "27838890001", date = "99/03/29",
      time = "15:16:59", text = "hellohello", part_count = 1, part_index = 1, part_refno = 0,
      mti = 0, tp_pid = 0, coding = 0,
    }, r[2])
  end)

  it("reads back what pduCreate makes, in every coding", function()
    local cases = {
      { "plain text", nil, 0 }, { "€{}[]~|^\\ Δ£¥", nil, 0 }, { "Grüße 日本 \240\159\152\128", nil, 2 },
      { "forced", { force_ucs2 = 1 }, 2 }, { "flash", { flash = 1, smsc = "+123" }, 0 },
    }
    for _, c in ipairs(cases) do
      local t = parsed(sms.pduCreate("+46708251358", c[1], c[2])[1])
      assert.equal(c[1], t.text)
      assert.equal(c[3], t.coding)
      assert.equal(1, t.mti)
      assert.equal("+46708251358", t.sender)
      assert.equal(c[2] and c[2].smsc or "", t.service_center)
    end
  end)

  it("hands the codec every byte as two hexadecimal digits", function()
    -- 8-bit data comes back as the hexadecimal digits of its octets: two messages carry
    -- every byte value from 00 to FF.
    for _, from in ipairs({ 0, 116 }) do
      local ud = {}
      for b = from, from + 139 do ud[#ud + 1] = string.char(b) end
      ud = table.concat(ud)
      local t = parsed(bytes("0004" .. DA .. "0004" .. SCTS .. "8C") .. ud)
      assert.equal(1, t.coding)
      assert.equal(hex(ud):lower(), t.text)
    end
  end)

  it("refuses the codings that give no text, and accepts the others", function()
    local cases = {
      { "0000" .. SCTS .. "00", nil, 0 },
      { "0004" .. SCTS .. "00", nil, 1 },
      { "0008" .. SCTS .. "00", nil, 2 },
      { "0020" .. SCTS .. "00", 3 },
      { "000C" .. SCTS .. "00", 4 },
      { "0080" .. SCTS .. "00", 5 },
      { "00F4" .. SCTS .. "00", nil, 1 },
    }
    for _, c in ipairs(cases) do
      local r = pack(sms.pduParse(bytes("0004" .. DA .. c[1])))
      assert.equal(2, r.n)
      if c[2] then
        assert.is_true(r[1])
        assert.equal("unsupported alphabet or class " .. c[2] .. " from +46708251358", r[2])
      else
        assert.is_nil(r[1])
        assert.equal(c[3], r[2].coding)
      end
    end
    -- A national language shift table (coding 6), with an alphanumeric sender "Test".
    local r = pack(sms.pduParse(bytes("004407D0D4F29C0E0000" .. SCTS .. "06032501010802")))
    assert.same({ true, "unsupported alphabet or class 6 from Test", n = 2 }, r)
  end)

  it("reports a PDU it cannot decode as true and the reason", function()
    local cases = {
      { "", "empty PDU" },
      { bytes("0791"), "PDU is truncated" },
      { bytes("0004" .. DA .. "0000" .. SCTS .. "0AE8329B"), "PDU is truncated" },
      { bytes("0006"), "message type not supported" },
      { bytes("0044" .. DA .. "0004" .. SCTS .. "0306000102"), "malformed user data header" },
      { bytes("00043FD0"), "length field out of range" },
    }
    for _, c in ipairs(cases) do
      assert.same({ true, "cannot decode PDU: " .. c[2], n = 2 }, pack(sms.pduParse(c[1])))
    end
    assert.matches("bad argument #1", error_of(sms.pduParse))
  end)
end)

describe("cdmaCreate and cdmaParse", function()
  it("build a point-to-point message and read it back", function()
    assert.equal(bytes("0000021002 040300C48C 080B 0003200050 010410148D20"),
      sms.cdmaCreate("123", "Hi", { id = 5 }))
    -- flash: display mode "immediate" at the end of the bearer data
    assert.equal("\15\1\0", sms.cdmaCreate("123", "Hi", { flash = 1 }):sub(-3))
    local r = pack(sms.cdmaParse(sms.cdmaCreate("+15551234", "Hello there", { id = 9 })))
    assert.same({ nil, {
      sender = "+15551234", date = "", time = "", text = "Hello there", part_count = 1,
      part_index = 1, part_refno = 9, coding = 2,
    }, n = 2 }, r)
  end)

  it("decode the sender and time stamp of a delivered message", function()
    local r = pack(sms.cdmaParse(bytes(
      "0000021002 020300C48C 0813 0003101020 010410148D20 0306240115134530")))
    assert.is_nil(r[1])
    assert.same({ sender = "123", date = "24/01/15", time = "13:45:30", text = "Hi",
      part_count = 1, part_index = 1, part_refno = 0x0102, coding = 2 }, r[2])
  end)

  it("accept only 7-bit ASCII", function()
    local cases = {
      { sms.cdmaCreate("1", "café"), 4 },
      { sms.cdmaCreate("1", "plain", { force_ucs2 = 1 }), 4 },
      -- octet encoding (0), one field AB
      { bytes("0000021002 020300C48C 080A 0003101020 0103000D58"), 0 },
    }
    for _, c in ipairs(cases) do
      assert.same({ true, "unsupported alphabet or class " .. c[2], n = 2 },
        pack(sms.cdmaParse(c[1])))
    end
  end)

  it("report a message the codec cannot decode as true and the reason", function()
    local cases = {
      { "", "empty PDU" },
      { bytes("0000021002 0805 0003"), "PDU is truncated" },
      { bytes("0200021002"), "message type not supported" },
      { bytes("0000021002 020300C48C"), "message carries no user data" },
    }
    for _, c in ipairs(cases) do
      assert.same({ true, "cannot decode CDMA PDU: " .. c[2], n = 2 }, pack(sms.cdmaParse(c[1])))
    end
  end)

  it("return nothing when the codec cannot build the message", function()
    local cases = { { "12a", "x" }, { "+", "x" }, { "1", string.rep("a", 161) },
      { "1", string.rep("ж", 71) }, { "1", "\255" }, { "1", "a\0b" }, { "1\0" .. "2", "x" } }
    for _, c in ipairs(cases) do
      assert.equal(0, pack(sms.cdmaCreate(c[1], c[2])).n, c[1])
    end
  end)
end)
