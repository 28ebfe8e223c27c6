-- The console page in a real browser: headless Chromium opens the address that gwsim
-- prints, sends an SMS through the page's form, and the bot's answer appears in the
-- journal on the page. GW_CONSOLE_SCREENSHOT=path also saves a picture of the page.
local chromium = require "chromium"
local console = require "console"

describe("the console page in headless Chromium", function()
  it("sends an SMS through its form and shows the answer in the live journal", function()
    if not chromium.works() then
      io.stderr:write("SKIPPED: headless Chromium cannot start on this machine\n")
      pending("headless Chromium cannot start")
      return
    end
    local dir = console.runtime_dir()
    local bot = console.start("examples/console_bot.lua",
      { XDG_RUNTIME_DIR = dir, RIRIV_SIM_CONSOLE = "127.0.0.1:0" })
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
      assert.equal("SMS delivered", b:eval([[document.getElementById("outcome").textContent]]))
      assert.truthy(bot.out():find("sms from +46700000009: PING", 1, true), bot.out())
      local shot = os.getenv("GW_CONSOLE_SCREENSHOT")
      if shot and shot ~= "" then b:screenshot(shot) end
    end)
    b:close()
    bot.stop()
    console.remove_dir(dir)
    assert(ok, err)
  end)
end)
