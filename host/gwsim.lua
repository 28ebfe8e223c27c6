-- gwsim: drives the simulated gateway of a running application through its console.
-- Run by gwhost (bin/gwsim does that); see `gwsim --help`.
local uv = require "luv"
local json = require "dkjson"

local USAGE = [[
usage: gwsim [--console HOST:PORT] [--json] COMMAND [ARGS...]
       gwsim --help]]

local HELP = [[
Drives the simulated gateway of a running application, as a device emulator's console
does: the application must run with the console on (RIRIV_SIM_CONSOLE=127.0.0.1:0, or
sim.configure{ console = { port = n } }).

Commands:
  state                        the gateway's state at a glance
  sms FROM TEXT                the modem receives TEXT from FROM ("+" and digits)
  gps LAT LON [LAT LON ...]    fixes the position; several points make a track, one per fix
  nmea TEXT                    hands raw NMEA text to the receiver's listeners
  signal RSSI [ECIO]           sets the modem's signal (dBm, dB)
  reg STATE                    registration: registered, roaming, searching, denied,
                               not_registered or unknown
  internet up|down|STATUS      the internet status (STATUS: disconnected, unknown,
                               connecting, connected, on-demand)
  kv set NS KEY VALUE          a key-value pair changed elsewhere
  kv delete NS KEY             a key-value pair deleted elsewhere
  kv list [NS]                 the key-value pairs
  device add NAME [TYPE]       a device arrives (TYPE: serial, network, gpio, adc, dac)
  device remove NAME [TYPE]    a device leaves
  ntp synced|failure|no-server the result of an NTP synchronisation
  session open                 opens a web UI session, as a log-in does
  session close ID             closes web UI session ID, as a log-out does
  session open|closed ID       only reports that session ID opened or closed
  fail FUNCTION STATUS [COUNT] the next COUNT calls (default: all) of an SDK function fail
  fail FUNCTION clear          ends that fault
  journal [-f] [FUNCTION]      the SDK calls made so far (-f: and then as they happen)
  call NAME [JSON...]          any ririv_sim function, with JSON arguments
  console                      the address of the console page, to open in a browser

Options:
  --console HOST:PORT   the console to use; without it, gwsim finds the one running
  --json                print the answer as JSON, for scripts
  --help                this text

The console's address and token are in $XDG_RUNTIME_DIR/gwsim/PID.console (else in
/tmp/gwsim-UID/), readable by this user only.

Exit status: 0 done; 1 the action failed or no console answered; 2 a wrong command line.]]

local out = io.stdout

local function fail(code, msg)
  io.stderr:write("gwsim: ", msg, "\n")
  os.exit(code, true)
end

local function usage(msg)
  fail(2, msg .. "\n" .. USAGE)
end

-- ---- the console's address and token --------------------------------------------------

local function runtime_dir()
  local xdg = os.getenv("XDG_RUNTIME_DIR")
  if xdg and xdg:sub(1, 1) == "/" then return xdg .. "/gwsim" end
  local id = io.popen("id -u"):read("*l")
  return "/tmp/gwsim-" .. id
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local info = {}
  for line in f:lines() do
    local k, v = line:match("^(%S+) (.*)$")
    if k then info[k] = v end
  end
  f:close()
  if info.url and info.token then return info end
end

local function alive(pid)
  local ok, _, name = uv.kill(tonumber(pid) or 0, 0)
  return ok == 0 or name == "EPERM"
end

-- Every console of a live process of this user's.
local function consoles()
  local dir = runtime_dir()
  local list = {}
  local scan = uv.fs_scandir(dir)
  if not scan then return list end
  while true do
    local name = uv.fs_scandir_next(scan)
    if not name then break end
    if name:match("^%d+%.console$") then
      local info = read_file(dir .. "/" .. name)
      if info and alive(info.pid) then list[#list + 1] = info end
    end
  end
  return list
end

local function find_console(wanted)
  local list = consoles()
  if wanted then
    local url = "http://" .. wanted
    for _, c in ipairs(list) do
      if c.url == url then return c end
    end
    fail(1, "no token for the console at " .. wanted .. " (none of " .. runtime_dir() ..
      "/*.console names it)")
  end
  if #list == 0 then
    fail(1, "no console is running: start the application with RIRIV_SIM_CONSOLE=127.0.0.1:0")
  end
  if #list > 1 then
    local names = {}
    for _, c in ipairs(list) do names[#names + 1] = c.url:gsub("^http://", "") .. " (pid " .. c.pid .. ")" end
    fail(1, "several consoles are running; choose one with --console: " .. table.concat(names, ", "))
  end
  return list[1]
end

-- ---- HTTP ------------------------------------------------------------------------------

-- One request over a new connection; on_data(text) gets the body as it arrives when given,
-- else the whole answer is returned: status, body.
local function request(console, method, path, body, on_data)
  local host, port = console.url:match("^http://%[?([^%]]+)%]?:(%d+)$")
  local tcp = uv.new_tcp()
  local raw, status, head_done, err = {}, nil, false, nil
  local head = ""
  local req = table.concat {
    method, " ", path, " HTTP/1.0\r\n",
    "Host: ", console.url:gsub("^http://", ""), "\r\n",
    "Authorization: Bearer ", console.token, "\r\n",
    "Content-Type: application/json\r\n",
    "Content-Length: ", tostring(#(body or "")), "\r\n\r\n", body or "" }
  tcp:connect(host, tonumber(port), function(cerr)
    if cerr then
      err = cerr
      tcp:close()
      return
    end
    tcp:write(req)
    tcp:read_start(function(rerr, data)
      if rerr or not data then
        if rerr then err = rerr end
        tcp:close()
        return
      end
      if not head_done then
        head = head .. data
        local h, rest = head:match("^(.-)\r\n\r\n(.*)$")
        if not h then return end
        head_done = true
        status = tonumber(h:match("^HTTP/%d%.%d (%d+)"))
        data = rest
      end
      if on_data and status == 200 then on_data(data) else raw[#raw + 1] = data end
    end)
  end)
  uv.run("default")
  if err then fail(1, "cannot reach the console at " .. console.url .. ": " .. tostring(err)) end
  return status, table.concat(raw)
end

-- POST /api/NAME with the arguments; the results, or the exit on failure.
local function action(console, name, args)
  local status, body = request(console, "POST", "/api/" .. name, json.encode(args or {}))
  local answer = json.decode(body)
  if status ~= 200 then
    local why = type(answer) == "table" and answer.error or body
    fail(1, name .. ": " .. tostring(why) .. " (HTTP " .. tostring(status) .. ")")
  end
  return answer.results or {}, body
end

-- ---- output ----------------------------------------------------------------------------

local function show(v)
  if type(v) == "table" then
    if v.bytes then return "<" .. math.floor(#v.bytes / 2) .. " bytes>" end
    local parts = {}
    if #v > 0 then
      for _, x in ipairs(v) do parts[#parts + 1] = show(x) end
      return "{" .. table.concat(parts, ", ") .. "}"
    end
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys)
    for _, k in ipairs(keys) do parts[#parts + 1] = k .. "=" .. show(v[k]) end
    return "{" .. table.concat(parts, ", ") .. "}"
  elseif type(v) == "string" then
    return string.format("%q", v)
  elseif v == json.null then
    return "nil"
  end
  return tostring(v)
end

local function journal_line(e)
  local args = {}
  for _, a in ipairs(e.args or {}) do args[#args + 1] = show(a) end
  local line = string.format("%6d  %s(%s)", e.seq, e.name, table.concat(args, ", "))
  if e.sms then line = line .. string.format("  -> SMS to %s: %s", e.sms.to, e.sms.text) end
  return line
end

local function print_state(s)
  local p = function(...) out:write(string.format(...), "\n") end
  p("serial      %s", s.serial or "(none)")
  for _, slot in ipairs(s.slots or {}) do
    p("slot        %-11s %-8s %s", slot.type, slot.version, slot.active and "active" or "")
  end
  p("internet    %s", s.internet)
  for _, i in ipairs(s.interfaces or {}) do
    p("interface   %-8s %-7s %-15s %s%s", i.device, i.type, i.address,
      i.enabled and "enabled" or "disabled", i.connected and ", connected" or "")
  end
  local m = s.modem or {}
  p("modem       %s %s, %s (data %s) on %s, signal %s dBm, phone %s", m.device,
    m.up and "up" or "down", m.cs_state, m.ps_state, m.network_name, m.rssi, m.phone or "?")
  local g = s.gps or {}
  p("gps         %s%s, %d satellites%s", g.present and "present" or "absent",
    g.enabled and ", on" or ", off", g.satellites or 0,
    g.position and string.format(", at %.5f %.5f", g.position.lat, g.position.lon) or "")
  local names = {}
  for ns in pairs(s.kvpairs or {}) do names[#names + 1] = ns end
  table.sort(names)
  for _, ns in ipairs(names) do
    local keys = {}
    for k in pairs(s.kvpairs[ns]) do keys[#keys + 1] = k end
    table.sort(keys)
    for _, k in ipairs(keys) do p("kv          %s/%s = %q", ns, k, s.kvpairs[ns][k]) end
  end
  for _, d in ipairs(s.devices or {}) do p("device      %-12s %s", d.device_name, d.friendly_name) end
  local ui = s.ui or {}
  p("web ui      port %s, %d request(s) waiting", ui.port, ui.waiting or 0)
  for _, e in ipairs(ui.sessions or {}) do
    p("ui session  %-4d %-12s idle %ds", e.session, e.user or "(no user)", math.floor(e.idle_ms / 1000))
  end
  p("journal     %d call(s)", s.journal or 0)
end

-- ---- commands --------------------------------------------------------------------------

local args, opts = {}, { json = false }
do
  local i = 1
  while i <= #arg do
    local a = arg[i]
    if a == "--help" or a == "-h" then
      out:write(USAGE, "\n\n", HELP, "\n")
      os.exit(0, true)
    elseif a == "--json" then
      opts.json = true
    elseif a == "--console" then
      i = i + 1
      opts.console = arg[i] or usage("--console needs HOST:PORT")
      if not opts.console:match(":%d+$") then usage("--console needs HOST:PORT, not " .. opts.console) end
    elseif a:match("^%-%-console=") then
      opts.console = a:match("^%-%-console=(.*)$")
    elseif a:sub(1, 2) == "--" then
      usage("unknown option " .. a)
    else
      args[#args + 1] = a
    end
    i = i + 1
  end
end

local command = table.remove(args, 1)
if not command then usage("a command is needed") end

local function number(s, what)
  local n = tonumber(s)
  if not n then usage(what .. " must be a number, not " .. tostring(s)) end
  return n
end

local function need(n, form)
  if #args < n then usage("usage: gwsim " .. form) end
end

local function done(text, results, body)
  if opts.json then
    out:write(body or json.encode({ results = results or {} }), "\n")
  elseif text then
    out:write(text, "\n")
  end
  os.exit(0, true)
end

local function state(c)
  return action(c, "snapshot")[1]
end

local c = {}
if command ~= "help" then c = find_console(opts.console) end

local commands = {}

function commands.help() out:write(USAGE, "\n\n", HELP, "\n") end

function commands.state()
  local r, body = action(c, "snapshot")
  if opts.json then done(nil, r, body) end
  print_state(r[1])
  done()
end

function commands.sms()
  need(2, "sms FROM TEXT")
  local from, text = args[1], table.concat(args, " ", 2)
  local r, body = action(c, "deliver", { { from = from, text = text } })
  done(string.format("delivered from %s%s", from,
    type(r[1]) == "table" and #r[1] > 1 and string.format(" in %d parts", #r[1]) or ""), r, body)
end

function commands.gps()
  need(2, "gps LAT LON [LAT LON ...]")
  if #args % 2 ~= 0 then usage("gps takes pairs of LAT LON") end
  local track = {}
  for i = 1, #args, 2 do
    local lat, lon = number(args[i], "LAT"), number(args[i + 1], "LON")
    if lat < -90 or lat > 90 or lon < -180 or lon > 180 then
      usage("a position is LAT -90 to 90 and LON -180 to 180")
    end
    track[#track + 1] = { lat = lat, lon = lon }
  end
  action(c, "configure", { { gps = { track = track } } })
  -- the next fix leaves at once, not at the receiver's next interval
  local r, body = action(c, "gps_fixes", { 1 })
  done(#track == 1 and string.format("position %.5f %.5f", track[1].lat, track[1].lon)
    or string.format("track of %d points from %.5f %.5f", #track, track[1].lat, track[1].lon), r, body)
end

function commands.nmea()
  need(1, "nmea TEXT")
  local text = table.concat(args, " ")
  if not text:find("\n$") then text = text .. "\r\n" end
  local r, body = action(c, "emit", { "nmea", text })
  done("sent " .. #text .. " bytes of NMEA", r, body)
end

function commands.signal()
  need(1, "signal RSSI [ECIO]")
  local modem = { rssi = number(args[1], "RSSI") }
  if args[2] then modem.ecio = number(args[2], "ECIO") end
  local r, body = action(c, "configure", { { modem = modem } })
  done(string.format("signal %d dBm", modem.rssi), r, body)
end

local REG = { registered = true, roaming = true, searching = true, denied = true,
  not_registered = true, unknown = true }
function commands.reg()
  need(1, "reg STATE")
  if not REG[args[1]] then usage("reg takes registered, roaming, searching, denied, not_registered or unknown") end
  local device = state(c).modem.device
  local r, body = action(c, "emit", { "regstate", device, { cs_state = args[1], ps_state = args[1] } })
  done(device .. " " .. args[1], r, body)
end

local INTERNET = { up = "connected", down = "disconnected", disconnected = "disconnected",
  unknown = "unknown", connecting = "connecting", connected = "connected", ["on-demand"] = "on-demand" }
function commands.internet()
  need(1, "internet up|down|STATUS")
  local status = INTERNET[args[1]]
    or usage("internet takes up, down, disconnected, unknown, connecting, connected or on-demand")
  local r, body = action(c, "emit", { "internet", status })
  done("internet " .. status, r, body)
end

function commands.kv()
  local sub = args[1]
  if sub == "set" then
    need(4, "kv set NS KEY VALUE")
    local r, body = action(c, "emit", { "kvpair", args[2], args[3], table.concat(args, " ", 4) })
    done(string.format("%s/%s set", args[2], args[3]), r, body)
  elseif sub == "delete" then
    need(3, "kv delete NS KEY")
    local r, body = action(c, "emit", { "kvpair", args[2], args[3] })
    done(string.format("%s/%s deleted", args[2], args[3]), r, body)
  elseif sub == "list" then
    local kv = state(c).kvpairs or {}
    if args[2] then kv = { [args[2]] = kv[args[2]] or {} } end
    if opts.json then done(nil, nil, json.encode(kv)) end
    local lines = {}
    for ns, pairs_ in pairs(kv) do
      for k, v in pairs(pairs_) do lines[#lines + 1] = string.format("%s/%s = %q", ns, k, v) end
    end
    table.sort(lines)
    done(#lines > 0 and table.concat(lines, "\n") or "(no key-value pairs)")
  else
    usage("usage: gwsim kv set NS KEY VALUE | kv delete NS KEY | kv list [NS]")
  end
end

function commands.device()
  local sub, name = args[1], args[2]
  local events = { add = "ARRIVED", remove = "REMOVED" }
  if not events[sub] or not name then usage("usage: gwsim device add|remove NAME [TYPE]") end
  local device = { device_name = name, friendly_name = name, device_type = { args[3] or "serial" } }
  local r, body = action(c, "emit", { "device", device, events[sub] })
  done(name .. (sub == "add" and " arrived" or " left"), r, body)
end

local NTP = { synced = 0, failure = 1, ["no-server"] = 2 }
function commands.ntp()
  need(1, "ntp synced|failure|no-server")
  local code = NTP[args[1]] or tonumber(args[1]) or usage("ntp takes synced, failure, no-server or a code")
  local r, body = action(c, "emit", { "ntp", code })
  done("ntp " .. args[1], r, body)
end

function commands.session()
  local form = "usage: gwsim session open | close ID | open|closed ID"
  if args[1] == "open" and not args[2] then
    local r, body = action(c, "ui_open_session")
    done("session " .. tostring(r[1]) .. " opened", r, body)
  elseif args[1] == "close" and args[2] then
    local id = number(args[2], "ID")
    local r, body = action(c, "ui_close_session", { id })
    if not r[1] then fail(1, "no web UI session " .. args[2]) end
    done("session " .. args[2] .. " closed", r, body)
  end
  -- The bare event, also for sessions the UI does not have, as an application may meet.
  local kinds = { open = 0, closed = 1 }
  if not kinds[args[1]] or not args[2] then usage(form) end
  local r, body = action(c, "emit", { "session", number(args[2], "ID"), kinds[args[1]] })
  done("session " .. args[2] .. (args[1] == "open" and " opened" or " closed"), r, body)
end

function commands.fail()
  need(2, "fail FUNCTION STATUS [COUNT] | fail FUNCTION clear")
  local name, status = args[1], args[2]
  if status == "clear" then
    local r, body = action(c, "fail", { name, json.null })
    done(name .. " works again", r, body)
  end
  local call = { name, tonumber(status) or status }
  if args[3] then call[3] = number(args[3], "COUNT") end
  local r, body = action(c, "fail", call)
  done(string.format("%s fails with %s %s", name, status,
    args[3] and ("for the next " .. args[3] .. " call(s)") or "until cleared"), r, body)
end

function commands.journal()
  local follow = false
  if args[1] == "-f" or args[1] == "--follow" then
    follow = true
    table.remove(args, 1)
  end
  local only = args[1] and ("&name=" .. args[1]) or ""
  local status, body = request(c, "GET", "/api/journal?since=0" .. only)
  if status ~= 200 then fail(1, "journal: HTTP " .. tostring(status) .. " " .. body) end
  local page = json.decode(body)
  for _, e in ipairs(page.calls) do
    out:write(opts.json and json.encode(e) or journal_line(e), "\n")
  end
  if not follow then os.exit(0, true) end
  out:flush()
  local buf = ""
  request(c, "GET", "/api/journal/stream?since=" .. page.next .. only, nil, function(data)
    buf = buf .. data
    while true do
      local event, rest = buf:match("^(.-)\n\n(.*)$")
      if not event then break end
      buf = rest
      local d = event:match("\ndata: ([^\n]*)") or event:match("^data: ([^\n]*)")
      if d then
        local e = json.decode(d)
        out:write(opts.json and d or journal_line(e), "\n")
        out:flush()
      end
    end
  end)
  os.exit(0, true)
end

function commands.call()
  need(1, "call NAME [JSON...]")
  local call = {}
  for i = 2, #args do
    local v, _, err = json.decode(args[i], 1, json.null)
    if err then usage("argument " .. (i - 1) .. " is not JSON: " .. err) end
    call[#call + 1] = v
  end
  local r, body = action(c, args[1], call)
  if opts.json then done(nil, r, body) end
  local parts = {}
  for _, v in ipairs(r) do parts[#parts + 1] = show(v) end
  done(#parts > 0 and table.concat(parts, "\n") or "done")
end

function commands.console()
  done(c.url .. "/?token=" .. c.token, nil, json.encode { url = c.url .. "/?token=" .. c.token })
end

local fn = commands[command]
if not fn then usage("unknown command " .. command) end
fn()
os.exit(0, true)
