// The console page: the gateway's state, forms that call ririv_sim through /api/NAME, and
// the journal as it grows (server-sent events). The token came in a cookie at log-in.
"use strict";

const $ = (id) => document.getElementById(id);

function text(v) {
  if (v === null || v === undefined) return "nil";
  if (typeof v === "object") {
    if (typeof v.bytes === "string") return "<" + v.bytes.length / 2 + " bytes>";
    if (Array.isArray(v)) return "{" + v.map(text).join(", ") + "}";
    return "{" + Object.keys(v).sort().map((k) => k + "=" + text(v[k])).join(", ") + "}";
  }
  if (typeof v === "string") return JSON.stringify(v);
  return String(v);
}

async function call(name, args) {
  const r = await fetch("/api/" + name, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args || []),
    credentials: "same-origin",
  });
  const answer = await r.json().catch(() => ({ error: "HTTP " + r.status }));
  if (!r.ok) throw new Error(answer.error || "HTTP " + r.status);
  return answer.results;
}

function rows(tbody, list, cells) {
  tbody.replaceChildren(...list.map((item) => {
    const tr = document.createElement("tr");
    for (const c of cells(item)) {
      const td = document.createElement("td");
      td.textContent = c;
      tr.append(td);
    }
    return tr;
  }));
}

async function refresh() {
  let s;
  try {
    [s] = await call("snapshot");
  } catch (e) {
    $("link").textContent = "offline";
    $("link").className = "badge bad";
    return;
  }
  $("serial").textContent = s.serial || "(no serial)";
  $("internet").textContent = s.internet;
  $("internet").className = s.internet === "connected" ? "good" : "bad";
  const m = s.modem;
  $("modem").textContent = `${m.device} ${m.up ? "up" : "down"}, ${m.cs_state} on ${m.network_name || "?"}, ` +
    `signal ${m.rssi} dBm, phone ${m.phone || "?"}, APN ${m.apn || "-"}`;
  const g = s.gps;
  $("gps").textContent = !g.present ? "absent" : `${g.enabled ? "on" : "off"}, ${g.satellites} satellites` +
    (g.position ? `, at ${g.position.lat.toFixed(5)} ${g.position.lon.toFixed(5)}` : "") +
    (g.track_points > 1 ? ` (track of ${g.track_points} points)` : "");
  $("ui").textContent = `port ${s.ui.port || "(any)"}, ${s.ui.waiting} request(s) waiting`;
  $("journal-count").textContent = `${s.journal} call(s)`;
  rows($("slots").tBodies[0], s.slots || [], (x) => [x.type, x.version, x.uid, x.active ? "active" : ""]);
  rows($("interfaces").tBodies[0], s.interfaces || [], (x) =>
    [x.device, x.type, x.address, (x.enabled ? "enabled" : "disabled") + (x.connected ? ", connected" : "")]);
  const kv = [];
  for (const ns of Object.keys(s.kvpairs || {}).sort())
    for (const k of Object.keys(s.kvpairs[ns]).sort()) kv.push([ns, k, s.kvpairs[ns][k]]);
  rows($("kvpairs").tBodies[0], kv, (x) => x);
  rows($("sessions").tBodies[0], s.ui.sessions || [], (x) =>
    [String(x.session), x.user || "(no user)", `${Math.floor(x.idle_ms / 1000)} s`]);
}

// A field of a form by its name (form.name and form.id are the form's own).
const v = (f, name) => f.elements.namedItem(name).value;

// Each form's submission: the ririv_sim call it stands for.
const actions = {
  "sms": (f) => call("deliver", [{ from: v(f, "from"), text: v(f, "text") }]),
  "gps-form": async (f) => {
    await call("configure", [{ gps: { track: [{ lat: Number(v(f, "lat")), lon: Number(v(f, "lon")) }] } }]);
    return call("gps_fixes", [1]);
  },
  "signal": (f) => call("configure", [{ modem: { rssi: Number(v(f, "rssi")) } }]),
  "internet-form": (f) => call("emit", ["internet", v(f, "status")]),
  "kv": (f) => call("emit", v(f, "value") === "" ? ["kvpair", v(f, "ns"), v(f, "key")]
    : ["kvpair", v(f, "ns"), v(f, "key"), v(f, "value")]),
  "device": (f) => call("emit", ["device",
    { device_name: v(f, "name"), friendly_name: v(f, "name"), device_type: ["serial"] }, v(f, "event")]),
  "ntp": (f) => call("emit", ["ntp", Number(v(f, "state"))]),
  "session": async (f) => {
    const kind = v(f, "kind"), id = Number(v(f, "id"));
    if (kind === "open") {
      const [n] = await call("ui_open_session");
      f.dataset.label = `session ${n} opened`;
      return;
    }
    if (!id) throw new Error("a session number is needed");
    if (kind === "close") {
      const [closed] = await call("ui_close_session", [id]);
      if (!closed) throw new Error(`no web UI session ${id}`);
      f.dataset.label = `session ${id} closed`;
      return;
    }
    await call("emit", ["session", id, Number(kind)]);
    f.dataset.label = "session event sent";
  },
  "fail": (f) => v(f, "status") === "" ? call("fail", [v(f, "name"), null])
    : call("fail", v(f, "count") ? [v(f, "name"), v(f, "status"), Number(v(f, "count"))]
      : [v(f, "name"), v(f, "status")]),
  "nmea": (f) => call("emit", ["nmea", v(f, "text").endsWith("\n") ? v(f, "text") : v(f, "text") + "\r\n"]),
};

function outcome(ok, message) {
  $("outcome").textContent = message;
  $("outcome").className = ok ? "good" : "bad";
}

async function run(form, fn) {
  try {
    await fn(form);
    outcome(true, form.dataset.label);
  } catch (e) {
    outcome(false, e.message);
  }
  refresh();
}

for (const [id, fn] of Object.entries(actions)) {
  $(id).addEventListener("submit", (ev) => {
    ev.preventDefault();
    run(ev.target, fn);
  });
}
$("reg-button").addEventListener("click", async () => {
  const state = $("reg-state").value;
  await run($("signal"), async () => {
    const [s] = await call("snapshot");
    return call("emit", ["regstate", s.modem.device, { cs_state: state, ps_state: state }]);
  });
});

// The journal: newest last, kept to its last 500 lines.
function journal() {
  const list = $("journal");
  const source = new EventSource("/api/journal/stream");
  source.onopen = () => {
    $("link").textContent = "live";
    $("link").className = "badge good";
  };
  source.onerror = () => {
    $("link").textContent = "reconnecting";
    $("link").className = "badge bad";
  };
  source.addEventListener("call", (ev) => {
    const e = JSON.parse(ev.data);
    const li = document.createElement("li");
    li.value = e.seq;
    const name = document.createElement("b");
    name.textContent = e.name;
    li.append(name, "(" + e.args.map(text).join(", ") + ")");
    if (e.sms) {
      const sms = document.createElement("span");
      sms.className = "sms";
      sms.textContent = `SMS to ${e.sms.to}: ${e.sms.text}`;
      li.append(" ", sms);
    }
    const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    list.append(li);
    while (list.children.length > 500) list.firstElementChild.remove();
    if (atEnd) list.scrollTop = list.scrollHeight;
  });
}

refresh();
setInterval(refresh, 2000);
journal();
