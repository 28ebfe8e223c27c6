-- examples/errno.lua: OS constants by name, here to tell one failure from another.
local uv = require "luv"
local c = require "sysconst"
local fd, msg, name = uv.fs_open("/nonexistent/config", "r", 0)
if not fd and c.error[name] == c.error.ENOENT then
  print("no configuration (" .. msg .. "), errno " .. c.error.ENOENT)
end
print(("AF_INET6=%d O_CREAT=%d SIGTERM=%d"):format(c.net.AF_INET6, c.file.O_CREAT, c.sig.SIGTERM))
