-- The console page in a real browser: headless Chromium opens the address that gwsim
-- prints, sends an SMS through the page's form, and the bot's answer appears in the
-- journal on the page; the web UI's sessions, from a log-in over HTTP and from the page's
-- own action, show in its state. GW_CONSOLE_SCREENSHOT=path also saves a picture of the page.
local chromium = require "chromium"
local console = require "console"
local http = require "http"
local json = require "dkjson"
local loop = require "loop"

describe("the console page in headless Chromium", function()
  it("sends an SMS through its form and shows the answer in the live journal", function()
    if not chromium.works() then
      io.stderr:write("SKIPPED: headless Chromium cannot start on this machine\n")
      pending("headless Chromium cannot start")
      return
    end
    local dir = console.runtime_dir()
    local bot = console.start("examples/console_bot.lua",
      { XDG_RUNTIME_DIR = dir, RIRIV_SIM_CONSOLE = "127.0.0.1:0",
        RIRIV_UI_USER = "dev", RIRIV_UI_PASSWORD = "browser-spec-secret" })
    assert.is_true(bot.wait_for("console bot ready", 30000), bot.errtext)
    local code, address = console.gwsim(dir, { "console" })
    assert.equal(0, code)
    address = address:match("^(%S+)\n$")
    assert.truthy(address and address:find("/?token=", 1, true), address)
    -- a little state to show: a position and a key-value pair
    console.gwsim(dir, { "gps", "59.3293", "18.0686" })
    console.gwsim(dir, { "kv", "set", "app", "mode", "auto" })

    local b = chromium.open(address, 1400, 1000)
    local ok, err = pcall(function()
      -- logged in (the token became a cookie), the state shown and the journal live
      assert.equal("live", b:wait_for([[document.getElementById("link") &&
        document.getElementById("link").textContent === "live" && "live"]]))
      assert.equal("GW7200-2611-004817", b:wait_for([[document.getElementById("serial").textContent
        .startsWith("GW") && document.getElementById("serial").textContent]]))
      assert.truthy(b:wait_for([[document.getElementById("gps").textContent.includes("59.32930 18.06860")]]))
      assert.truthy(b:wait_for([[document.getElementById("kvpairs").textContent.includes("auto")]]))
      b:eval([[(() => {
        document.getElementById("sms-from").value = "+46700000009";
        document.getElementById("sms-text").value = "PING";
        document.getElementById("sms").requestSubmit();
      })()]])
      local answer = b:wait_for([[[...document.querySelectorAll("#journal .sms")]
        .map((e) => e.textContent).find((t) => t.includes("+46700000009")) || ""]])
      assert.equal("SMS to +46700000009: PONG", answer)
      -- the bot's answer may reach the journal before the form's own answer reaches the page
      assert.equal("SMS delivered", b:wait_for([[document.getElementById("outcome").textContent
        === "SMS delivered" && "SMS delivered"]]))
      assert.truthy(bot.out():find("sms from +46700000009: PING", 1, true), bot.out())

      -- a log-in to the web UI over HTTP, then a session opened by the page's form
      local _, out = console.gwsim(dir, { "call", "ui_port" })
      local port = assert(tonumber(out), out)
      local login = http.request("http://127.0.0.1:" .. port .. "/login", {
        method = "POST", type = "application/x-www-form-urlencoded",
        body = "user=dev&password=browser-spec-secret" })
      assert.is_true(loop.run_until(function() return login.done end, 30000))
      assert.equal(200, login.status, login.body)
      local logged = json.decode(login.body).session
      local cookie = (login.headers["set-cookie"] or ""):match("gwsession=(%x+)")
      assert.truthy(logged and cookie, login.headers["set-cookie"])
      b:eval([[(() => {
        document.getElementById("session-kind").value = "open";
        document.getElementById("session").requestSubmit();
      })()]])
      local opened = tonumber(b:wait_for([[(document.getElementById("outcome").textContent
        .match(/^session (\d+) opened$/) || [])[1] || ""]]))
      assert.truthy(opened)
      local rows = b:wait_for(string.format([[(() => {
        const rows = [...document.querySelectorAll("#sessions tbody tr")]
          .map((tr) => [...tr.cells].map((td) => td.textContent).join(" "));
        return rows.some((r) => r.startsWith("%d dev ")) && rows.some((r) => r.startsWith("%d dev "))
          && rows.join("\n");
      })()]], logged, opened))
      assert.truthy(rows:find("%d+ s"), rows)
      local page = b:eval([[document.body.innerText]])
      assert.is_nil(page:find(cookie, 1, true))
      assert.is_nil(page:find("browser-spec-secret", 1, true))

      local shot = os.getenv("GW_CONSOLE_SCREENSHOT")
      if shot and shot ~= "" then b:screenshot(shot) end
    end)
    b:close()
    bot.stop()
    console.remove_dir(dir)
    assert(ok, err)
  end)
end)
