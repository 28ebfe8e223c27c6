-- An SMS bot to drive from the console: it answers "PING" with "PONG" and "STATUS" with where
-- the gateway is and whether it is online, follows the GPS position and the internet status,
-- and prints everything it notices. It runs until stopped (Ctrl-C).
-- Run: RIRIV_SIM_CONSOLE=127.0.0.1:0 gwhost examples/console_bot.lua
-- then, from another terminal: gwsim sms +46700000001 STATUS; gwsim gps 59.3293 18.0686;
-- gwsim internet down; gwsim journal
local sdk = require "sdkbind"
local sms, gps, net = sdk.sms, sdk.gps, sdk.net

local err, modem = sdk.wwan.getActivePrimaryDevice()
if err then error("no modem: " .. tostring(modem)) end

local online, position = "unknown", nil

local function answer(to, text)
  for _, pdu in ipairs(sms.pduCreate(to, text) or {}) do
    sms.send(modem, pdu, function(failed, status)
      print(failed and ("answer to " .. to .. " failed: " .. tostring(status))
        or ("answered " .. to .. ": " .. text))
    end)
  end
end

local function status_text()
  local where = position and string.format("at %.4f %.4f", position.lat, position.lon)
    or "position unknown"
  return string.format("%s, internet %s", where, online)
end

local receiver
err, receiver = sms.receive(modem, function(_, pdu)
  local failed, m = sms.pduParse(pdu)
  if failed then
    print("unreadable message: " .. tostring(m))
    return
  end
  print(string.format("sms from %s: %s", m.sender, m.text))
  local command = m.text:upper():match("^%s*(%a+)")
  if command == "PING" then
    answer(m.sender, "PONG")
  elseif command == "STATUS" then
    answer(m.sender, status_text())
  else
    answer(m.sender, "unknown command; try STATUS or PING")
  end
end)
if err then error("cannot receive messages: " .. tostring(receiver)) end

local function degrees(value, hemi)
  local v = tonumber(value)
  if not v then return nil end
  local d = math.floor(v / 100)
  local deg = d + (v - d * 100) / 60
  return (hemi == "S" or hemi == "W") and -deg or deg
end

local pending = ""
local failed, why = gps.startNmeaEvents(function(text)
  pending = pending .. text
  for line in pending:gmatch("([^\n]*)\n") do
    local f = {}
    for v in (line .. ","):gmatch("([^,]*),") do f[#f + 1] = v end
    if f[1] and f[1]:sub(4, 6) == "GGA" then
      local lat, lon = degrees(f[3], f[4]), degrees(f[5], f[6])
      if lat and lon and (not position or math.abs(lat - position.lat) > 1e-4
          or math.abs(lon - position.lon) > 1e-4) then
        position = { lat = lat, lon = lon }
        print(string.format("position %.4f %.4f", lat, lon))
      end
    end
  end
  pending = pending:match("([^\n]*)$")
end)
if failed then error("cannot follow the GPS: " .. why) end
gps.setEnabled(1)

local internet = net.registerInternetEvents(function(status)
  if status == online then return end
  online = status
  print("internet " .. status)
end)

-- The listeners stop when collected: the bot keeps them for as long as it runs.
_G.console_bot = { receiver, internet }

print("console bot ready on " .. modem)
