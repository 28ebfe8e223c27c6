---@meta
-- ririv_sim: what the simulated modem adds to the control interface (see README, "wwan" and
-- "sms"): sim.configure{ modem = ... }, sim.emit("regstate", device, state),
-- sim.emit("sms", device, pdu [, options]), sim.burst("sms", options) and the two below.

---@class ririv_sim.SentSms
---@field device string
---@field pdu string the bytes handed to qm_sms_send
---@field destination string "+" and digits for an international number
---@field looped_back boolean addressed to the modem's own number, so it came back

-- The messages handed to qm_sms_send since the last reset, oldest first (the latest 1000).
---@return ririv_sim.SentSms[]
function ririv_sim.sms_outbox() end

-- How many registrations the SDK holds.
---@return integer reg_state registration-state callbacks
---@return integer sms SMS receive callbacks
function ririv_sim.modem_listeners() end
