---@meta

---@class sdkbind.wwan
sdkbind.wwan = {}

---@alias sdkbind.wwan.reg_status "not_registered"|"registered"|"searching"|"denied"|"unknown"|"roaming"
---@alias sdkbind.wwan.system "EVDO REV A"|"EVDO REL0"|"EVDO"|"CDMA"|"LTE"|"HSPA+"|"HSPA"|"WCDMA"|"EDGE"|"GPRS"|"GSM"|"none"|"unknown"
---@alias sdkbind.wwan.sim_name "auto"|"sim1"|"sim2"|"unknown"

---@class sdkbind.wwan.RegState
---@field cs_state sdkbind.wwan.reg_status
---@field ps_state sdkbind.wwan.reg_status
---@field system_type sdkbind.wwan.system
---@field network_name string

---@class sdkbind.wwan.Network
---@field automatic boolean
---@field network_name string
---@field plmn integer
---@field system_type sdkbind.wwan.system
---@field preferred boolean
---@field roaming boolean
---@field forbidden boolean
---@field home boolean

---@class sdkbind.wwan.Location
---@field lac integer
---@field tac integer
---@field cell_id integer

---@class sdkbind.wwan.Signal
---@field rssi integer dBm
---@field ecio integer dB

---@class sdkbind.wwan.ApnSettings
---@field apn? string|number at most 100 bytes
---@field usr? string|number at most 50 bytes
---@field pwd? string|number at most 50 bytes
---@field auth? "none"|"pap"|"chap"|"auto"

---A registration state listener ("reg_state_listener.proc").
---@class sdkbind.wwan.RegStateListener: userdata

---@return nil|true err
---@return string device_or_status
function sdkbind.wwan.getActivePrimaryDevice() end

---@param device string
---@return nil|true err
---@return string imsi_or_status
function sdkbind.wwan.getImsi(device) end

---@param device string
---@return nil|true err
---@return string iccid_or_status
function sdkbind.wwan.getIccid(device) end

---@param device string
---@return nil|true err
---@return string meid_or_status
function sdkbind.wwan.getMeid(device) end

---@param device string
---@return nil|true err
---@return string imei_or_status
function sdkbind.wwan.getImei(device) end

---@param device string
---@return nil|true err
---@return string serial_or_status
function sdkbind.wwan.getSerial(device) end

---Always a worker request; the function is called with (nil, signal) or (true, status name).
---@param device string
---@param fn fun(err: nil|true, signal: sdkbind.wwan.Signal|string)
function sdkbind.wwan.getSignalStrength(device, fn) end

---@param device string
---@return nil|true err
---@return string number_or_status
function sdkbind.wwan.getPhoneNumber(device) end

---@param device string
---@return nil|true err
---@return "cdma"|"umts"|"unknown"|string mode_or_status
function sdkbind.wwan.getMode(device) end

---@param device string
---@param fn fun(device: string, state: sdkbind.wwan.RegState)
---@return nil|true err
---@return sdkbind.wwan.RegStateListener|string handle_or_status
function sdkbind.wwan.registerRegStateNotification(device, fn) end

---@param handle sdkbind.wwan.RegStateListener
function sdkbind.wwan.deregisterRegStateNotification(handle) end

---With fn: a worker request, no results; fn gets (nil, network) or (true, status name).
---@param device string
---@param fn? fun(err: nil|true, network: sdkbind.wwan.Network|string)
---@return nil|true err
---@return sdkbind.wwan.Network|string network_or_status
function sdkbind.wwan.getNwSelectionMode(device, fn) end

---With fn: a worker request, no results; fn gets (nil, state) or (true, status name).
---@param device string
---@param fn? fun(err: nil|true, state: sdkbind.wwan.RegState|string)
---@return nil|true err
---@return sdkbind.wwan.RegState|string state_or_status
function sdkbind.wwan.getRegState(device, fn) end

---With fn: a worker request, no results; fn gets (nil, apn) or (true, status name).
---@param device string
---@param fn? fun(err: nil|true, apn: string)
---@return nil|true err
---@return string apn_or_status
function sdkbind.wwan.getAPN(device, fn) end

---Prints "apn set : DEVICE -> APN USR AUTH" (never the password); raises on a bad table.
---@param device string
---@param settings sdkbind.wwan.ApnSettings
---@return nil|true err
---@return string? status
function sdkbind.wwan.setAPN(device, settings) end

---@return nil|true err
---@return string? status
function sdkbind.wwan.modemReboot() end

---With fn: a worker request, no results; fn gets (nil, choice, in_use) or (true, status name).
---@param fn? fun(err: nil|true, choice: sdkbind.wwan.sim_name|string, in_use?: sdkbind.wwan.sim_name)
---@return nil|true err
---@return sdkbind.wwan.sim_name|string choice_or_status
---@return sdkbind.wwan.sim_name? in_use
function sdkbind.wwan.currentSIM(fn) end

---@param option? "auto"|"sim1"|"sim2" default "sim1"
---@return nil|true err
---@return string? status
function sdkbind.wwan.switchSIM(option) end

---With fn: a worker request, no results; fn gets (nil, location) or (true, status name).
---@param device string
---@param fn? fun(err: nil|true, location: sdkbind.wwan.Location|string)
---@return nil|true err
---@return sdkbind.wwan.Location|string location_or_status
function sdkbind.wwan.getBSLocationInfo(device, fn) end
