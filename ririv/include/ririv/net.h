/* ririv: network interfaces, configuration, connection control, internet status events and
 * data counters. */
#ifndef RIRIV_NET_H
#define RIRIV_NET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An IPv4 or IPv6 address in network byte order; IPv4 uses the first 4 bytes. */
typedef struct qm_ip_address {
  uint8_t ipv6; /* 0 = IPv4, any other value = IPv6 */
  uint8_t pad[3];
  uint8_t addr[16];
} qm_ip_address;

enum { QM_NET_ZONE_LAN = 0, QM_NET_ZONE_WAN = 1 };
enum { QM_NET_LEASE_MINUTE = 0, QM_NET_LEASE_HOUR = 1, QM_NET_LEASE_DAY = 2 };
enum { QM_NET_WAN_ALWAYS_ON = 0, QM_NET_WAN_ON_DEMAND = 1 };

typedef struct qm_net_lan_config {
  int32_t dhcp_enabled; /* DHCP server on this LAN */
  qm_ip_address ip_start;
  qm_ip_address ip_end;
  qm_ip_address dns1;
  qm_ip_address dns2;
  int32_t lease_amount;
  uint32_t lease_unit; /* QM_NET_LEASE_* */
  char bridge_dev_name[32];
} qm_net_lan_config;

typedef struct qm_net_wan_config {
  uint32_t mode; /* QM_NET_WAN_* */
  int32_t data_timeout;
  int32_t dhcp; /* 1 = address by DHCP, 0 = static */
  qm_ip_address gw;
  qm_ip_address dns1;
  qm_ip_address dns2;
} qm_net_wan_config;

typedef struct qm_net_ifconfig {
  qm_ip_address ip;
  qm_ip_address netmask;
  int32_t mtu;
  uint32_t zone; /* QM_NET_ZONE_*; selects the half of the union */
  union {
    qm_net_lan_config lan;
    qm_net_wan_config wan;
  };
} qm_net_ifconfig;

/* Status bits of an interface. */
enum {
  QM_NET_IF_ENABLED = 1u << 0,
  QM_NET_IF_CONFIGURED = 1u << 1,
  QM_NET_IF_CONNECTED = 1u << 2,
  QM_NET_IF_CAN_CONNECT = 1u << 3,
};

enum {
  QM_NET_TYPE_WWAN = 0,
  QM_NET_TYPE_NIC = 1,
  QM_NET_TYPE_WLANAP = 2,
  QM_NET_TYPE_WLAN = 3,
  QM_NET_TYPE_BRIDGE = 4,
  QM_NET_TYPE_IPSEC = 5,
};

typedef struct qm_net_interface {
  char device[32];
  uint32_t status; /* QM_NET_IF_* bits */
  uint32_t type;   /* QM_NET_TYPE_* */
  qm_net_ifconfig config;
} qm_net_interface;

/* Internet status values. */
enum {
  QM_NET_INTERNET_DISCONNECTED = 0,
  QM_NET_INTERNET_UNKNOWN = 1,
  QM_NET_INTERNET_CONNECTING = 2,
  QM_NET_INTERNET_CONNECTED = 3,
  QM_NET_INTERNET_ON_DEMAND = 4,
};

typedef struct qm_net_datacounter_stats {
  uint64_t rx_packets;
  uint64_t rx_bytes;
  uint64_t tx_packets;
  uint64_t tx_bytes;
} qm_net_datacounter_stats;

/* Called on an SDK thread with the new internet status value. */
typedef void (*qm_net_internet_events_cb)(int32_t status);

/* *list: count records back to back, released with free(). */
QM_API int qm_net_get_interface_list(uint32_t *count, qm_net_interface **list);
QM_API int qm_net_get_interface_by_type(int type, uint32_t *count, qm_net_interface **list);
/* *iface: one record, released with free(). */
QM_API int qm_net_get_interface(const char *name, qm_net_interface **iface);
QM_API int qm_net_set_config(const char *name, const qm_net_ifconfig *config);
QM_API int qm_net_interface_set_enabled(const char *name, int32_t enabled);
/* Start and stop the WAN connection; progress is reported by the internet events. */
QM_API int qm_net_connect(void);
QM_API int qm_net_disconnect(void);

QM_API int qm_net_get_internet_status(int32_t *status);
/* The same function registered twice reports busy; the binding registers one. */
QM_API int qm_net_register_internet_events(qm_net_internet_events_cb cb);
QM_API int qm_net_deregister_internet_events(void);

QM_API int qm_net_datacounter_set_enabled(const char *name, int32_t enabled);
QM_API int qm_net_datacounter_reset_stats(const char *name);
QM_API int qm_net_datacounter_get_enabled(const char *name, int32_t *enabled);
QM_API int qm_net_datacounter_get_stats(const char *name, qm_net_datacounter_stats *stats);

#ifdef __cplusplus
}

static_assert(sizeof(qm_ip_address) == 20 && offsetof(qm_ip_address, addr) == 4,
              "qm_ip_address layout");
static_assert(sizeof(qm_net_ifconfig) == 172, "qm_net_ifconfig is 172 bytes");
static_assert(offsetof(qm_net_ifconfig, ip) == 0 && offsetof(qm_net_ifconfig, netmask) == 20 &&
                  offsetof(qm_net_ifconfig, mtu) == 40 && offsetof(qm_net_ifconfig, zone) == 44 &&
                  offsetof(qm_net_ifconfig, lan) == 48 && offsetof(qm_net_ifconfig, wan) == 48,
              "qm_net_ifconfig layout");
static_assert(sizeof(qm_net_lan_config) == 124 && offsetof(qm_net_lan_config, ip_start) == 4 &&
                  offsetof(qm_net_lan_config, ip_end) == 24 &&
                  offsetof(qm_net_lan_config, dns1) == 44 &&
                  offsetof(qm_net_lan_config, dns2) == 64 &&
                  offsetof(qm_net_lan_config, lease_amount) == 84 &&
                  offsetof(qm_net_lan_config, lease_unit) == 88 &&
                  offsetof(qm_net_lan_config, bridge_dev_name) == 92,
              "LAN half: bytes 48 to 171 of the configuration");
static_assert(sizeof(qm_net_wan_config) == 72 && offsetof(qm_net_wan_config, data_timeout) == 4 &&
                  offsetof(qm_net_wan_config, dhcp) == 8 && offsetof(qm_net_wan_config, gw) == 12 &&
                  offsetof(qm_net_wan_config, dns1) == 32 &&
                  offsetof(qm_net_wan_config, dns2) == 52,
              "WAN half: bytes 48 to 119 of the configuration");
static_assert(sizeof(qm_net_interface) == 212 && offsetof(qm_net_interface, status) == 32 &&
                  offsetof(qm_net_interface, type) == 36 &&
                  offsetof(qm_net_interface, config) == 40,
              "qm_net_interface layout");
static_assert(sizeof(qm_net_datacounter_stats) == 32 &&
                  offsetof(qm_net_datacounter_stats, rx_bytes) == 8 &&
                  offsetof(qm_net_datacounter_stats, tx_packets) == 16 &&
                  offsetof(qm_net_datacounter_stats, tx_bytes) == 24,
              "qm_net_datacounter_stats layout");
#endif

#endif
