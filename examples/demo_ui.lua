-- Serves a status page in the gateway's web UI: an HTML page whose script fetches a JSON URL
-- that Lua answers with the gateway's live status (serial number, interfaces with their
-- addresses, internet status, the modem's registration and signal). Runs until stopped
-- (Ctrl-C).
-- Run: gwhost examples/demo_ui.lua [port]      (no port: any free one; the URL is printed)
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local ui, net = sdk.ui, sdk.net

local port = tonumber(arg and arg[1] or "") or 0
sim.configure { ui = { port = port } }

-- A small JSON writer for the status table: strings, numbers, booleans, arrays, objects.
local function json(v)
  local t = type(v)
  if t == "string" then
    return '"' .. v:gsub('[%c"\\]', function(c)
      return string.format("\\u%04x", c:byte())
    end) .. '"'
  elseif t == "number" or t == "boolean" then
    return tostring(v)
  elseif t == "table" then
    local out = {}
    if #v > 0 or next(v) == nil then
      for _, x in ipairs(v) do out[#out + 1] = json(x) end
      return "[" .. table.concat(out, ",") .. "]"
    end
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys)
    for _, k in ipairs(keys) do out[#out + 1] = json(tostring(k)) .. ":" .. json(v[k]) end
    return "{" .. table.concat(out, ",") .. "}"
  end
  return "null"
end

local internet = "unknown"
local internet_listener = net.registerInternetEvents(function(status) internet = status end)
net.connect()

local function status()
  local s = { internet = internet, interfaces = {}, answered_at = os.date("!%Y-%m-%d %H:%M:%S UTC") }
  local err, serial = sdk.getSerialNumber()
  s.serial_number = err and "unknown" or serial
  local lerr, list = net.getInterfaceList()
  if not lerr then
    for _, i in ipairs(list) do
      s.interfaces[#s.interfaces + 1] = { device = i.device, type = i.type,
        address = i.config.ip_config.ip or "", connected = i.status.connected }
    end
  end
  return s
end

local page = [[
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Gateway status</title>
<style>
body { font-family: sans-serif; margin: 2em; color: #222; }
table { border-collapse: collapse; } td, th { border: 1px solid #bbb; padding: 4px 10px; text-align: left; }
th { background: #eee; } .on { color: #070; }
</style></head>
<body>
<h1>Gateway status</h1>
<p>Serial number: <b id="serial">...</b></p>
<p>Internet: <b id="internet">...</b></p>
<p>Cellular: <b id="cellular">...</b></p>
<table><thead><tr><th>Interface</th><th>Type</th><th>Address</th><th>Connected</th></tr></thead>
<tbody id="interfaces"></tbody></table>
<p><small>Answered from Lua at <span id="when">...</span></small></p>
<script>
function cell(row, text, cls) {
  var td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
}
function show(s) {
  document.getElementById('serial').textContent = s.serial_number;
  document.getElementById('internet').textContent = s.internet;
  document.getElementById('when').textContent = s.answered_at;
  var c = s.cellular;
  document.getElementById('cellular').textContent = c ?
    c.device + ' ' + c.state + (c.network ? ' on ' + c.network : '') +
    (c.rssi !== undefined ? ', signal ' + c.rssi + ' dBm' : '') : 'none';
  var body = document.getElementById('interfaces');
  body.textContent = '';
  s.interfaces.forEach(function (i) {
    var row = document.createElement('tr');
    row.className = 'interface';
    cell(row, i.device); cell(row, i.type); cell(row, i.address);
    cell(row, i.connected ? 'yes' : 'no', i.connected ? 'on' : '');
    body.appendChild(row);
  });
}
function load() {
  fetch('/api/status', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
    .then(function (r) { return r.json(); }).then(show)
    .catch(function (e) { document.getElementById('internet').textContent = 'error: ' + e; });
}
load();
setInterval(load, 2000);
</script>
</body></html>
]]

assert(not ui.registerPage("Gateway status", "/status"))
local _, page_handle = ui.registerGetCallback("/status", function(_, _, respond) respond(page) end)
-- The signal is read on the SDK's side while the request waits: the answer comes later.
local wwan = sdk.wwan
local _, api_handle = ui.registerJsonCallback("/api/status", function(_, _, respond)
  local s = status()
  local derr, device = wwan.getActivePrimaryDevice()
  if derr then
    respond(json(s))
    return
  end
  local rerr, reg = wwan.getRegState(device)
  s.cellular = { device = device, state = rerr and "unknown" or reg.ps_state,
                 network = rerr and "" or reg.network_name }
  wwan.getSignalStrength(device, function(err, signal)
    if not err then s.cellular.rssi = signal.rssi end
    respond(json(s))
  end)
end)
assert(page_handle and api_handle, "the UI refused the demo's URLs")

-- Kept for as long as the demo runs: collecting a handle withdraws its URL.
_G.demo_ui = { page_handle, api_handle, internet_listener }

print(string.format("Web UI: http://127.0.0.1:%d/status", sim.ui_port()))
io.stdout:flush()
