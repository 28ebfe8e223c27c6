-- Builds a firmware image for the upgrade service from a payload file:
--   gwhost examples/mkimage.lua VERSION PAYLOAD OUT
-- Image: "RVFW", the version as 16 NUL-padded bytes, the payload length and the payload's
-- CRC-32 (IEEE 802.3), both 32-bit little-endian, then the payload.
local bit = require "bit"

local crc_table = {}
for i = 0, 255 do
  local c = i
  for _ = 1, 8 do
    if bit.band(c, 1) == 1 then c = bit.bxor(0xEDB88320, bit.rshift(c, 1)) else c = bit.rshift(c, 1) end
  end
  crc_table[i] = c
end

local function crc32(s)
  local crc = 0xFFFFFFFF
  for i = 1, #s do
    crc = bit.bxor(crc_table[bit.band(bit.bxor(crc, s:byte(i)), 0xFF)], bit.rshift(crc, 8))
  end
  return bit.bnot(crc)
end

local function le32(n)
  return string.char(bit.band(n, 0xFF), bit.band(bit.rshift(n, 8), 0xFF),
    bit.band(bit.rshift(n, 16), 0xFF), bit.band(bit.rshift(n, 24), 0xFF))
end

local version, input, output = arg[1], arg[2], arg[3]
if not (version and input and output) then
  io.stderr:write("usage: mkimage.lua VERSION PAYLOAD OUT\n")
  os.exit(2)
end
if #version == 0 or #version > 16 or version:find("%z") then
  io.stderr:write("mkimage: the version must be 1 to 16 bytes without a NUL\n")
  os.exit(2)
end

local f, why = io.open(input, "rb")
if not f then
  io.stderr:write("mkimage: " .. why .. "\n")
  os.exit(1)
end
local payload = f:read("*a")
f:close()

local out
out, why = io.open(output, "wb")
if not out then
  io.stderr:write("mkimage: " .. why .. "\n")
  os.exit(1)
end
out:write("RVFW", version .. string.rep("\0", 16 - #version), le32(#payload), le32(crc32(payload)),
  payload)
out:close()
print(string.format("%s: version %s, %d payload bytes, crc32 %s", output, version, #payload,
  bit.tohex(crc32(payload))))
