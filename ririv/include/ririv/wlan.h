/* ririv: wireless LAN, the access point and the station (client) interface. */
#ifndef RIRIV_WLAN_H
#define RIRIV_WLAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QM_WLAN_AUTH_OPEN = 0,
  QM_WLAN_AUTH_WEP = 1,
  QM_WLAN_AUTH_WPA_PSK = 2,
  QM_WLAN_AUTH_WPA2_PSK = 3,
  QM_WLAN_AUTH_WPA_WPA2_PSK = 4,
  QM_WLAN_AUTH_WPA_ENT = 5,
  QM_WLAN_AUTH_WPA2_ENT = 6,
  QM_WLAN_AUTH_WPA_WPA2_ENT = 7,
};

typedef struct qm_wlan_auth_params {
  int32_t type; /* QM_WLAN_AUTH_* */
  char password[68];
} qm_wlan_auth_params;

/* The network a station is connected to. */
typedef struct qm_wlan_network {
  char ssid[36];
  int32_t auth; /* QM_WLAN_AUTH_* */
  uint16_t channel;
  uint16_t signal;
} qm_wlan_network;

QM_API int qm_wlan_sta_get_connected_network(const char *name, qm_wlan_network *network);
/* flag: passed through with the SSID and given back by qm_wlan_ap_get_ssid. */
QM_API int qm_wlan_ap_set_ssid(const char *name, const char *ssid, uint8_t flag);
/* *ssid: a NUL-terminated text, released with free(). */
QM_API int qm_wlan_ap_get_ssid(const char *name, char **ssid, uint8_t *flag);
QM_API int qm_wlan_ap_set_channel(const char *name, uint16_t channel);
QM_API int qm_wlan_ap_get_channel(const char *name, uint16_t *channel);
QM_API int qm_wlan_ap_set_auth_params(const char *name, const qm_wlan_auth_params *params);
QM_API int qm_wlan_ap_get_auth_params(const char *name, qm_wlan_auth_params *params);

#ifdef __cplusplus
}

static_assert(sizeof(qm_wlan_auth_params) == 72 && offsetof(qm_wlan_auth_params, password) == 4,
              "qm_wlan_auth_params layout");
static_assert(sizeof(qm_wlan_network) == 44 && offsetof(qm_wlan_network, auth) == 36 &&
                  offsetof(qm_wlan_network, channel) == 40 &&
                  offsetof(qm_wlan_network, signal) == 42,
              "qm_wlan_network layout");
#endif

#endif
