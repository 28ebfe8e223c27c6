---@meta
-- sdkbind "net": interfaces, configuration, internet status, data counters.
--
-- The worker forms: a function given as the last argument runs the SDK call on libuv's
-- pool; the call then returns nothing and the function later gets the status result.
-- setConfig and interfaceSetEnabled on one interface run in the order they were made.

---@class sdkbind.net
sdkbind.net = {}

---@alias sdkbind.net.InterfaceType "wwan"|"nic"|"wlanap"|"wlan"|"bridge"|"ipsec"|"unknown"
---@alias sdkbind.net.Zone "lan"|"wan"|"unknown"
---@alias sdkbind.net.InternetStatus "disconnected"|"connecting"|"connected"|"on-demand"|"unknown"

---@class sdkbind.net.Interface
---@field device string
---@field type sdkbind.net.InterfaceType
---@field status sdkbind.net.InterfaceStatus
---@field config sdkbind.net.Config

---@class sdkbind.net.InterfaceStatus
---@field enabled boolean
---@field configured boolean
---@field connected boolean
---@field can_connect boolean

-- The shape of an interface's configuration, and of setConfig's options (read strictly).
---@class sdkbind.net.Config
---@field ip_config sdkbind.net.IpConfig
---@field zone sdkbind.net.Zone
---@field lan? sdkbind.net.LanConfig
---@field wan? sdkbind.net.WanConfig

---@class sdkbind.net.IpConfig
---@field ip string numeric IPv4 or IPv6 text
---@field netmask string
---@field mtu integer

---@class sdkbind.net.LanConfig
---@field dhcp_config sdkbind.net.DhcpConfig
---@field bridge_dev_name string

---@class sdkbind.net.DhcpConfig
---@field enabled boolean addresses and lease are read only when true
---@field ip_start string
---@field ip_end string
---@field dns1 string
---@field dns2 string
---@field leasetime sdkbind.net.Lease

---@class sdkbind.net.Lease
---@field unit "minute"|"hour"|"day"
---@field amount integer positive

---@class sdkbind.net.WanConfig
---@field mode "always-on"|"on-demand"
---@field data_timeout integer positive
---@field dhcp boolean gw, dns1 and dns2 are read only when false
---@field gw string
---@field dns1 string
---@field dns2 string

---@class sdkbind.net.DataStats
---@field rx_packets number
---@field rx_bytes number
---@field tx_packets number
---@field tx_bytes number

-- An internet status listener ("qmnetint.proc"). Hold it for as long as its events are
-- wanted: a handle that is collected deregisters.
---@class sdkbind.net.InternetListener: userdata

---@alias sdkbind.net.Done fun(failed: nil|true, status: string?)

---@return nil|true failed
---@return sdkbind.net.Interface[]|string interfaces_or_status
function sdkbind.net.getInterfaceList() end

---@param type sdkbind.net.InterfaceType
---@return nil|true failed
---@return sdkbind.net.Interface[]|string interfaces_or_status
function sdkbind.net.getInterfaceByType(type) end

---@param name string
---@return nil|true failed
---@return sdkbind.net.Interface|string interface_or_status
function sdkbind.net.getInterface(name) end

---@param name string
---@param options sdkbind.net.Config
---@param fn? sdkbind.net.Done the worker form: the call returns nothing
---@return nil|true failed
---@return string? status
function sdkbind.net.setConfig(name, options, fn) end

---@param name string
---@param enabled any by truth value
---@param fn? sdkbind.net.Done the worker form: the call returns nothing
---@return nil|true failed
---@return string? status
function sdkbind.net.interfaceSetEnabled(name, enabled, fn) end

-- Progress comes as internet status events.
---@return nil|true failed
---@return string? status
function sdkbind.net.connect() end

---@return nil|true failed
---@return string? status
function sdkbind.net.disconnect() end

-- fn gets the current status on the next loop turn, then every change.
--- The handle comes first: when the SDK refuses the shared registration it is followed by
--- true and the status name, and the next registration tries again.
---@param fn fun(status: sdkbind.net.InternetStatus)
---@return sdkbind.net.InternetListener listener
---@return true? failed
---@return string? status
function sdkbind.net.registerInternetEvents(fn) end

---@param handle sdkbind.net.InternetListener
function sdkbind.net.deregisterInternetEvents(handle) end

-- Raises "registerInternetEvents not yet called" without listeners.
---@return sdkbind.net.Interface? interface the uplink at the last "connected"; nothing when not connected
function sdkbind.net.getActiveWanInterface() end

---@param name string
---@param enabled boolean only true enables
---@return nil|true failed
---@return string? status
function sdkbind.net.datacounterSetEnabled(name, enabled) end

---@param name string
---@return nil|true failed
---@return 0|1|string enabled_or_status
function sdkbind.net.datacounterGetEnabled(name) end

---@param name string
---@return nil|true failed
---@return sdkbind.net.DataStats|string stats_or_status
function sdkbind.net.datacounterGetStats(name) end

---@param name string
---@return nil|true failed
---@return string? status
function sdkbind.net.datacounterResetStats(name) end
