---@meta
-- sdkbind "sms": sending and receiving through the modem, the service centre, and the SMS
-- PDU codec functions (libsms). Text is UTF-8 both ways.

---@class sdkbind.sms
sdkbind.sms = {}

-- Options are read only from a table that is the last argument; numbers as integers.
---@class sdkbind.sms.CreateOptions
---@field smsc? string service centre (pduCreate only); default: the modem's own
---@field id? integer reference number (low 8 bits) or CDMA MESSAGE_ID; default: a counter
---@field flash? integer 1: class 0 / display mode "immediate"
---@field force_ucs2? integer 1: UCS2 (Unicode) even for text the 7-bit alphabet carries

---@class sdkbind.sms.Message
---@field service_center string
---@field sender string the destination, for an SMS-SUBMIT
---@field date string "yy/MM/dd"
---@field time string "hh:mm:ss"
---@field text string
---@field part_count integer
---@field part_index integer
---@field part_refno integer
---@field mti integer
---@field tp_pid integer
---@field coding integer 0 7-bit, 1 8-bit data (text in hex digits), 2 UCS2, 3 to 6 unsupported

---@class sdkbind.sms.CdmaMessage
---@field sender string
---@field date string "yy/MM/dd"
---@field time string "hh:mm:ss"
---@field text string
---@field part_count integer
---@field part_index integer
---@field part_refno integer the MESSAGE_ID of a one-part message
---@field coding integer MSG_ENCODING (2: 7-bit ASCII)

-- A receive handle ("qmsms.proc"). Hold it for as long as messages are wanted: a handle
-- that is collected stops receiving and drops what it had not delivered.
---@class sdkbind.sms.Receiver: userdata

-- Always a worker request: fn gets (nil) once the modem took the message, or (true, status
-- name). Sends on one device reach the modem in the order they were made. A PDU longer
-- than 65535 bytes raises an argument error.
---@param device string
---@param pdu string one SMS-SUBMIT, as pduCreate makes it
---@param fn fun(failed: nil|true, status?: string)
function sdkbind.sms.send(device, pdu, fn) end

-- fn gets each message once, in order: the device and the PDU bytes (an SMS-DELIVER).
---@param device string
---@param fn fun(device: string, pdu: string)
---@return nil|true failed
---@return sdkbind.sms.Receiver|string handle_or_status
function sdkbind.sms.receive(device, fn) end

-- Messages already queued are still delivered; a second call does nothing.
---@param handle sdkbind.sms.Receiver
function sdkbind.sms.stopReceive(handle) end

---@param recipient string
---@param text string
---@param options? sdkbind.sms.CreateOptions
---@return string[]? pdus one SMS-SUBMIT per part; nothing when it cannot be built
function sdkbind.sms.pduCreate(recipient, text, options) end

---@param recipient string
---@param text string
---@param options? sdkbind.sms.CreateOptions
---@return string? pdu nothing when it cannot be built
function sdkbind.sms.cdmaCreate(recipient, text, options) end

---@param pdu string
---@return nil|true failed
---@return sdkbind.sms.Message|string message_or_reason
function sdkbind.sms.pduParse(pdu) end

---@param pdu string
---@return nil|true failed
---@return sdkbind.sms.CdmaMessage|string message_or_reason
function sdkbind.sms.cdmaParse(pdu) end

---@param device string
---@param smsc string "+" and digits
---@return nil|true failed
---@return string? status
function sdkbind.sms.setSmsc(device, smsc) end

---@param device string
---@return nil|true failed
---@return string smsc_or_status the service centre address, or the status name
function sdkbind.sms.getSmsc(device) end
