---@meta sdkcheck
-- Editor types of require "sdkcheck": sdkbind's results read the way Lua code usually
-- checks them (never assert() a status result).

---@class sdkcheck
local sdkcheck = {}

--- The values of a successful sdkbind result (without its leading nil; a handle-first
--- result gives its handle). Raises the status name at the caller's line on failure.
---@param ... any an sdkbind result, as the call gave it
---@return any ...
function sdkcheck.must(...) end

--- true and the values of a successful result, or false and the status name.
---@param ... any an sdkbind result, as the call gave it
---@return boolean ok
---@return any ...
function sdkcheck.ok(...) end

return sdkcheck
