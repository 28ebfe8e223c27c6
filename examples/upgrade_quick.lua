-- examples/upgrade_quick.lua IMAGE: the whole image in one go (this blocks the loop meanwhile;
-- examples/upgrade.lua sends one chunk per loop turn).
local up = require("sdkbind").upgrade
local f = assert(io.open(arg[1] or "fw.img", "rb"))
local err, h = up.start()
assert(not err, h)
for chunk in function() return f:read(16384) end do assert(not up.data(h, chunk)) end
f:close()
local refused, why = up.stop(h)   -- nil: installed; true, "QM_STATUS_ERROR": bad image
print(refused and ("refused: " .. why) or "installed")
