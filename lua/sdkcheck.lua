-- sdkcheck: sdkbind's results read the way Lua code usually checks them.
--
-- sdkbind gives nil (then the values) on success and true, status name on failure, the
-- opposite of luv's nil, err: assert() on such a result raises on success and lets a
-- failure pass. must() and ok() read every form sdkbind returns:
--   status first        nil, values...          | true, "QM_STATUS_..."
--   handle first        handle                  | handle, true, "QM_STATUS_..."
--                       (registerInternetEvents)
--   nothing             (stopping a listener; a stale upgrade.stop)
--
--   local check = require "sdkcheck"
--   local serial = check.must(sdk.getSerialNumber())   -- raises "app.lua:3: QM_STATUS_ERROR"
--   if not check.ok(sdk.kvpairSet("app", "mode", "auto")) then ... end
local M = {}

-- The status name of a failed result, or nil when it succeeded.
local function failure(first, second, third)
  if first == true then return tostring(second) end
  if first ~= nil and second == true then return tostring(third) end
  return nil
end

-- The values of a successful result (without the leading nil; a handle-first result gives
-- its handle); raises the status name at the caller's line otherwise.
function M.must(...)
  local why = failure(...)
  if why then error(why, 2) end
  if (...) == nil then return select(2, ...) end
  return (...)
end

-- true and the values of a successful result, or false and the status name.
function M.ok(...)
  local why = failure(...)
  if why then return false, why end
  if (...) == nil then return true, select(2, ...) end
  if select("#", ...) == 0 then return true end
  return true, (...)
end

return M
