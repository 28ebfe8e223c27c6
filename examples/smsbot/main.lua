-- examples/smsbot/main.lua [number...]: answers STATUS, PING and INTERFACES by SMS from the
-- numbers given (default +4917612345678) until Ctrl-C. Returns the bot to a caller.
local here = arg and arg[0] and arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local allowed = {}
for i = 1, #(arg or {}) do allowed[i] = arg[i] end
if #allowed == 0 then allowed = { "+4917612345678" } end
local bot = require("bot").start { allowed = allowed }
print(("smsbot: answering %s on %s; Ctrl-C stops"):format(table.concat(allowed, ", "), bot.device))
return bot
