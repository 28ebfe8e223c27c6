-- examples/cellular.lua: show the cellular modem's identity and registration, follow the
-- registration while it switches to the second SIM and back, then send a two-part message
-- to the own number and print the text received, put back together from its parts. Ends by
-- itself (or after 30 seconds without getting there). Run: gwhost examples/cellular.lua
local uv = require "luv"
local sdk = require "sdkbind"
local wwan, sms = sdk.wwan, sdk.sms

local function must(what, err, ...)
  if err then error(what .. " failed: " .. tostring((...))) end
  return ...
end

local device = must("getActivePrimaryDevice", wwan.getActivePrimaryDevice())
print("modem " .. device)
for _, q in ipairs { "Imei", "Meid", "Serial", "Imsi", "Iccid", "PhoneNumber", "Mode" } do
  print(string.format("  %-12s %s", q, must(q, wwan["get" .. q](device))))
end
local function show_network(prefix)
  local net = must("getNwSelectionMode", wwan.getNwSelectionMode(device))
  print(string.format("%s%s (%d), %s, %s%s", prefix, net.network_name, net.plmn, net.system_type,
    net.automatic and "automatic" or "manual", net.roaming and ", roaming" or ""))
end
local reg = must("getRegState", wwan.getRegState(device))
print(string.format("registration: cs %s, ps %s", reg.cs_state, reg.ps_state))
show_network("network: ")

local listener, receiver, deadline
local function finish(why)
  if why then print(why) end
  if listener then wwan.deregisterRegStateNotification(listener) listener = nil end
  if receiver then sms.stopReceive(receiver) receiver = nil end
  if deadline then deadline:close() deadline = nil end
end
deadline = uv.new_timer()
deadline:start(30000, 0, function() finish("gave up after 30 s") end)

-- Receives the parts of the message in whatever order they come, keyed by reference number.
local function send_to_self()
  local own = must("getPhoneNumber", wwan.getPhoneNumber(device))
  local text = "Greetings from the gateway. This message is long enough to need two parts, "
    .. "so the modem sends it as a concatenated message and the receiver puts the parts back "
    .. "together by their reference number and index."
  local pdus = sms.pduCreate(own, text)
  print(string.format("sending %d parts to %s", #pdus, own))
  local parts, got = {}, 0
  local err
  err, receiver = sms.receive(device, function(_, pdu)
    local perr, m = sms.pduParse(pdu)
    if perr then return print("undecodable message: " .. tostring(m)) end
    parts[m.part_refno] = parts[m.part_refno] or {}
    parts[m.part_refno][m.part_index] = m.text
    got = got + 1
    print(string.format("part %d of %d from %s (ref %d)", m.part_index, m.part_count, m.sender,
      m.part_refno))
    if got == m.part_count then
      print("received: " .. table.concat(parts[m.part_refno]))
      finish("done")
    end
  end)
  if err then return finish("cannot receive: " .. tostring(receiver)) end
  for i, pdu in ipairs(pdus) do
    sms.send(device, pdu, function(serr, name)
      if serr then finish("part " .. i .. " not sent: " .. name) end
    end)
  end
end

-- The steps of the SIM switch: each runs once the registration that it waits for is seen.
local steps = {
  { want = "roaming", run = function()
    show_network("now on: ")
    print("switching back to sim1")
    wwan.switchSIM("sim1")
  end },
  { want = "registered", run = function() show_network("back on: ") send_to_self() end },
}
local err
err, listener = wwan.registerRegStateNotification(device, function(dev, state)
  print(string.format("registration of %s: %s, %s, %s", dev, state.cs_state, state.system_type,
    state.network_name))
  local step = steps[1]
  if step and state.cs_state == step.want then
    table.remove(steps, 1)
    step.run()
  end
end)
if err then error("cannot follow the registration: " .. tostring(listener)) end
print(string.format("current SIM: %s (in use: %s)", select(2, wwan.currentSIM())))
print("switching to sim2")
must("switchSIM", wwan.switchSIM("sim2"))
