---@meta
-- ririv_sim: what the simulated modem adds to the control interface (see README, "wwan" and
-- "sms"): sim.configure{ modem = ... }, sim.emit("regstate", device, state),
-- sim.emit("sms", device, pdu [, options]), sim.burst("sms", options) and the three below.

---@class ririv_sim.SentSms
---@field device string
---@field pdu string the bytes handed to qm_sms_send
---@field destination string "+" and digits for an international number
---@field looped_back boolean addressed to the modem's own number, so it came back

-- The messages handed to qm_sms_send since the last reset, oldest first (the latest 1000).
---@return ririv_sim.SentSms[]
function ririv_sim.sms_outbox() end

---@class ririv_sim.Delivery
---@field from string the sender: "+" and digits for an international number, else digits
---@field text string UTF-8; split into parts (153 septets or 67 units each) when long
---@field coding? "auto"|"gsm7"|"ucs2" default "auto": 7-bit when the text allows it
---@field class? 0 a flash message (message class 0)
---@field parts? integer[] which parts arrive, in this order (default all, in order)
---@field device? string the modem (its own, the only one there is)
---@field smsc? string the service centre address (default the modem's)
---@field id? integer reference number of a multipart message (default a counter)

-- The network hands the modem a message from any sender: SMS-DELIVER PDUs stamped with the
-- simulated system time, reported from an SDK thread in order; returns once the receive
-- callbacks have them (the application hears them on the next loop turns).
---@param t ririv_sim.Delivery
---@return string[] pdus the PDUs delivered, in the order delivered
function ririv_sim.deliver(t) end

-- How many registrations the SDK holds.
---@return integer reg_state registration-state callbacks
---@return integer sms SMS receive callbacks
function ririv_sim.modem_listeners() end
