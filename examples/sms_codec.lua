-- examples/sms_codec.lua: build the PDUs of a message and read them back.
local sms = require("sdkbind").sms
local pdus = sms.pduCreate("+46708251358", "Grüße aus dem Büro €5")
for i, pdu in ipairs(pdus) do
  local err, m = sms.pduParse(pdu)
  if err then print(m) else print(("%d/%d to %s: %s"):format(i, #pdus, m.sender, m.text)) end
end
print(#sms.cdmaCreate("+15551234567", "CDMA too") .. " bytes of CDMA message")
