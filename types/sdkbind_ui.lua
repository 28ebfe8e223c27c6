---@meta

---The web UI: pages, URL handlers answered from Lua, session events.
sdkbind.ui = {}

---A registered URL handler; collecting it withdraws the URL.
---@class sdkbind.UiUrlListener

---Answers a request; only the first call counts. A string or a number is the answer (cut at
---its first NUL); anything else, or nothing, is no answer (the client gets 404).
---@alias sdkbind.UiRespond fun(answer?: string|number|any)

---Called for each request: the query text (GET) or the JSON body (POST), whether the request
---carries a valid session, and the respond function, which may also be called later.
---@alias sdkbind.UiHandler fun(text: string, flag: boolean, respond: sdkbind.UiRespond)

---@alias sdkbind.UiSessionEvent "SESSION_ADD"|"SESSION_DEL"|"SESSION_PURGE"

---Registers the session function; when one is registered already it is replaced and nothing
---is returned.
---@param fn fun(session: integer, event: sdkbind.UiSessionEvent|nil)
---@return nil|true err
---@return string? status
function sdkbind.ui.registerSessionCallback(fn) end

---Stops the session events.
function sdkbind.ui.deregisterSessionCallback() end

---Answers POST requests with a JSON body for the path url ("/api/status"). A request not
---answered within timeout_ms (default 30000; 0: no deadline) gets nothing (404), and a later
---respond does nothing.
---@param url string
---@param fn sdkbind.UiHandler
---@param timeout_ms? integer
---@return nil|true err
---@return sdkbind.UiUrlListener|string handle_or_status
function sdkbind.ui.registerJsonCallback(url, fn, timeout_ms) end

---Answers GET requests for the path url; the handler gets the query without "?". The
---deadline timeout_ms as for registerJsonCallback.
---@param url string
---@param fn sdkbind.UiHandler
---@param timeout_ms? integer
---@return nil|true err
---@return sdkbind.UiUrlListener|string handle_or_status
function sdkbind.ui.registerGetCallback(url, fn, timeout_ms) end

---Withdraws the URL; requests already queued are still handed to the handler.
---@param handle sdkbind.UiUrlListener
function sdkbind.ui.deregisterCallback(handle) end

---Lists a page on the UI's front page: its title and the URL of its content (served as HTML).
---@param title string
---@param url string
---@return nil|true err
---@return string? status
function sdkbind.ui.registerPage(title, url) end

---Removes the page with that title.
---@param title string
---@return nil|true err
---@return string? status
function sdkbind.ui.deregisterPage(title) end
