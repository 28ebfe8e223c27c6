-- examples/smsbot/bot.lua: an SMS command bot. It answers STATUS, PING and INTERFACES sent by
-- the numbers it is given, one answer after the other in the order the commands came, and
-- ignores everyone else. Its specs are in spec/ (gwtest examples/smsbot/spec).
local sdk = require "sdkbind"
local check = require "sdkcheck"
local sms = sdk.sms

local M = {}

local function digits(number) return (number:gsub("^%+", "")) end

M.commands = {}

function M.commands.PING() return "PONG" end

function M.commands.STATUS(bot)
  local serial = check.must(sdk.getSerialNumber()) or "no serial number"
  local firmware = "unknown"
  for _, slot in ipairs(check.must(sdk.getSlotList())) do
    if slot.type == "firmware" and slot.active then firmware = slot.version end
  end
  local reg = check.must(sdk.wwan.getRegState(bot.device))
  return ("%s: firmware %s, %s on %s (%s)"):format(serial, firmware, reg.ps_state,
    reg.network_name, reg.system_type)
end

-- Long enough to need several parts.
function M.commands.INTERFACES()
  local lines = {}
  for _, i in ipairs(check.must(sdk.net.getInterfaceList())) do
    local ip = i.config and i.config.ip_config and i.config.ip_config.ip or "-"
    lines[#lines + 1] = ("%s (%s, %s): %s"):format(i.device, i.type, i.config.zone, ip)
  end
  return table.concat(lines, "; ")
end

-- Starts the bot: opts.allowed is the list of numbers it answers, opts.device the modem
-- (default the active one). Returns the bot; bot.stop() ends it.
function M.start(opts)
  local bot = { allowed = {}, queue = {}, sending = false, partial = {} }
  bot.device = opts.device or check.must(sdk.wwan.getActivePrimaryDevice())
  for _, n in ipairs(opts.allowed) do bot.allowed[digits(n)] = true end

  -- One message at a time, so that answers and their parts leave in order.
  local function send_next()
    if bot.sending or #bot.queue == 0 then return end
    local job = table.remove(bot.queue, 1)
    bot.sending = true
    sms.send(bot.device, job.pdu, function(failed, why)
      bot.sending = false
      if failed then io.stderr:write(("smsbot: not sent to %s: %s\n"):format(job.to, why)) end
      send_next()
    end)
  end

  local function answer(to, text)
    local pdus = sms.pduCreate(to, text)
    if not pdus then
      io.stderr:write("smsbot: cannot build an answer to " .. to .. "\n")
      return
    end
    for _, pdu in ipairs(pdus) do bot.queue[#bot.queue + 1] = { to = to, pdu = pdu } end
    send_next()
  end

  local function run(from, text)
    local name = (text:match("^%s*(%S+)") or ""):upper()
    local command = M.commands[name]
    if not command then return answer(from, "unknown command; try STATUS, PING or INTERFACES") end
    -- a failing SDK call answers with its status rather than ending the application
    local ok, result = pcall(command, bot)
    answer(from, ok and result or ("error: " .. tostring(result)))
  end

  bot.handle = check.must(sms.receive(bot.device, function(_, pdu)
    local failed, m = sms.pduParse(pdu)
    if failed or m.mti ~= 0 then return end
    if not bot.allowed[digits(m.sender)] then return end   -- strangers get no answer
    if m.part_count == 1 then return run(m.sender, m.text) end
    -- a command in several parts runs once all of them are in
    local key = m.sender .. "/" .. m.part_refno
    local parts = bot.partial[key] or { n = 0 }
    bot.partial[key] = parts
    if not parts[m.part_index] then
      parts[m.part_index] = m.text
      parts.n = parts.n + 1
    end
    if parts.n == m.part_count then
      bot.partial[key] = nil
      run(m.sender, table.concat(parts, "", 1, m.part_count))
    end
  end))

  -- The receive handle is held by the bot, and the bot by the callback: it lives until stop.
  function bot.stop() sms.stopReceive(bot.handle) end
  return bot
end

return M
