---@meta

---@class sdkbind.sms
sdkbind.sms = {}

---A receive handle ("qmsms.proc").
---@class sdkbind.sms.Receiver: userdata

---@class sdkbind.sms.PduOptions
---@field smsc? string
---@field id? integer
---@field flash? integer
---@field force_ucs2? integer

---@class sdkbind.sms.Pdu
---@field service_center string
---@field sender string
---@field date string "yy/MM/dd"
---@field time string "hh:mm:ss"
---@field text string
---@field part_count integer
---@field part_index integer
---@field part_refno integer
---@field mti integer
---@field tp_pid integer
---@field coding integer

---@class sdkbind.sms.CdmaPdu
---@field sender string
---@field date string
---@field time string
---@field text string
---@field part_count integer
---@field part_index integer
---@field part_refno integer
---@field coding integer

---Always a worker request; fn gets (nil) or (true, status name). At most 65535 bytes.
---@param device string
---@param pdu string
---@param fn fun(err: nil|true, status?: string)
function sdkbind.sms.send(device, pdu, fn) end

---@param device string
---@param fn fun(device: string, pdu: string)
---@return nil|true err
---@return sdkbind.sms.Receiver|string handle_or_status
function sdkbind.sms.receive(device, fn) end

---Messages already queued are still delivered.
---@param handle sdkbind.sms.Receiver
function sdkbind.sms.stopReceive(handle) end

---@param recipient string
---@param text string
---@param options? sdkbind.sms.PduOptions
---@return string? pdu
function sdkbind.sms.cdmaCreate(recipient, text, options) end

---@param recipient string
---@param text string
---@param options? sdkbind.sms.PduOptions
---@return string[]? pdus
function sdkbind.sms.pduCreate(recipient, text, options) end

---@param pdu string
---@return nil|true err
---@return sdkbind.sms.CdmaPdu|string message_or_reason
function sdkbind.sms.cdmaParse(pdu) end

---@param pdu string
---@return nil|true err
---@return sdkbind.sms.Pdu|string message_or_reason
function sdkbind.sms.pduParse(pdu) end

---@param device string
---@param smsc string
---@return nil|true err
---@return string? status
function sdkbind.sms.setSmsc(device, smsc) end

---@param device string
---@return nil|true err
---@return string smsc_or_status
function sdkbind.sms.getSmsc(device) end
