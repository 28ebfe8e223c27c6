---@meta
-- Editor types of sdkbind's "upgrade" sub-table: firmware upgrade sessions.

---@class sdkbind.upgrade
sdkbind.upgrade = {}

---An upgrade session; stale once stopped. Collecting the active one stops its upgrade.
---@class sdkbind.upgrade_handle: userdata

---Opens an upgrade session; one at a time ("QM_STATUS_RESOURCE_BUSY" while one runs).
---@return nil|true failed
---@return sdkbind.upgrade_handle|string handle_or_status
function sdkbind.upgrade.start() end

---Sends the next chunk of the image, at most 16384 bytes. A stale handle or a longer chunk
---gives true, "QM_STATUS_INVALID_PARAMETER".
---@param handle sdkbind.upgrade_handle
---@param chunk string|number
---@return nil|true failed
---@return string? status
function sdkbind.upgrade.data(handle, chunk) end

---Ends the session; the SDK judges the image (a refused image gives true, "QM_STATUS_ERROR").
---The session is over whatever the result. A stale handle (not the active session's) gives
---true, "QM_STATUS_INVALID_PARAMETER" without an SDK call.
---@param handle sdkbind.upgrade_handle
---@return nil|true failed
---@return string? status
function sdkbind.upgrade.stop(handle) end
