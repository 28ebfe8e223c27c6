/* ririv: the cellular modem: identity, signal, registration, network selection, serving cell,
 * SIM selection and packet-data (APN) settings. */
#ifndef RIRIV_WWAN_H
#define RIRIV_WWAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registration status codes (cs_state, ps_state), those of 3GPP TS 27.007 +CREG. */
enum {
  QM_WWAN_NOT_REGISTERED = 0,
  QM_WWAN_REGISTERED = 1,
  QM_WWAN_SEARCHING = 2,
  QM_WWAN_DENIED = 3,
  QM_WWAN_UNKNOWN = 4,
  QM_WWAN_ROAMING = 5,
};

/* Radio system bits (system_type). */
enum {
  QM_WWAN_SYS_NONE = 0x0001,
  QM_WWAN_SYS_GSM = 0x0002,
  QM_WWAN_SYS_GPRS = 0x0004,
  QM_WWAN_SYS_EDGE = 0x0008,
  QM_WWAN_SYS_WCDMA = 0x0010,
  QM_WWAN_SYS_HSDPA = 0x0020,
  QM_WWAN_SYS_HSUPA = 0x0040,
  QM_WWAN_SYS_HSPA = 0x0080,
  QM_WWAN_SYS_HSPA_PLUS = 0x0100,
  QM_WWAN_SYS_DC_HSPA_PLUS = 0x0200,
  QM_WWAN_SYS_LTE = 0x0400,
  QM_WWAN_SYS_CDMA = 0x1000,
  QM_WWAN_SYS_EVDO = 0x2000,
  QM_WWAN_SYS_EVDO_REL0 = 0x4000,
  QM_WWAN_SYS_EVDO_REVA = 0x8000,
};

/* Radio modes (qm_wwan_get_mode). */
enum { QM_WWAN_MODE_CDMA = 0, QM_WWAN_MODE_UMTS = 1 };

/* SIM selection: the configured choice and the SIM in use (qm_wwan_get_sim_switch). */
enum { QM_WWAN_SIM_AUTO = 0, QM_WWAN_SIM_1 = 1, QM_WWAN_SIM_2 = 2 };

/* Authentication types of the packet-data settings. */
enum { QM_WWAN_AUTH_NONE = 0, QM_WWAN_AUTH_PAP = 1, QM_WWAN_AUTH_CHAP = 2, QM_WWAN_AUTH_AUTO = 3 };

typedef struct qm_wwan_reg_state {
  int32_t cs_state;    /* QM_WWAN_* status code */
  int32_t ps_state;    /* QM_WWAN_* status code */
  int32_t system_type; /* QM_WWAN_SYS_* bits */
  char network_name[64];
} qm_wwan_reg_state;

typedef struct qm_wwan_network_info {
  char network_name[64];
  uint16_t system_type; /* QM_WWAN_SYS_* bits */
  uint16_t reserved;
  int32_t plmn; /* MCC * 100 + MNC for two-digit MNCs, MCC * 1000 + MNC for three */
  uint8_t preferred;
  uint8_t roaming;
  uint8_t forbidden;
  uint8_t home;
} qm_wwan_network_info;

/* The serving cell; allocated by the SDK, released with free(). */
typedef struct qm_wwan_location_info {
  int32_t lac;
  int32_t tac;
  int32_t cell_id;
  int32_t rat; /* QM_WWAN_SYS_* bit of the serving cell */
} qm_wwan_location_info;

/* Each text field NUL-terminated within its width; anything else is refused. */
typedef struct qm_wwan_network_settings {
  char apn[101];
  char usr[51];
  char pwd[51];
  int32_t auth; /* QM_WWAN_AUTH_* */
} qm_wwan_network_settings;

/* device: the modem the registration was made for; state valid during the call only. */
typedef void (*qm_wwan_reg_state_cb)(const char *device, const qm_wwan_reg_state *state,
                                     void *context);

/* Text results are NUL-terminated and released with free(), also after a failure. */
QM_API int qm_wwan_get_active_primary_dev(char **device);
QM_API int qm_wwan_get_imsi(const char *device, char **imsi);
QM_API int qm_wwan_get_iccid(const char *device, char **iccid);
QM_API int qm_wwan_get_meid(const char *device, char **meid);
QM_API int qm_wwan_get_imei(const char *device, char **imei);
QM_API int qm_wwan_get_serial(const char *device, char **serial);
QM_API int qm_wwan_get_phone_number(const char *device, char **number);
QM_API int qm_wwan_get_mode(const char *device, int *mode);
/* dBm. Takes a while: meant to be called off the caller's main thread. */
QM_API int qm_wwan_signal_strength(const char *device, int8_t *rssi, int8_t *ecio);
/* Returns at once; registration drops and comes back when the modem is up again. */
QM_API int qm_wwan_modem_reboot(void);

/* A registration is named by (device, callback, context), all three. */
QM_API int qm_wwan_register_reg_state_notification(const char *device, qm_wwan_reg_state_cb cb,
                                                   void *context);
QM_API int qm_wwan_deregister_reg_state_notification(const char *device, qm_wwan_reg_state_cb cb,
                                                     void *context);

QM_API int qm_wwan_get_reg_state(const char *device, qm_wwan_reg_state *state);
QM_API int qm_wwan_get_nw_selection_mode(const char *device, uint8_t *automatic,
                                         qm_wwan_network_info *network);
QM_API int qm_wwan_get_location_info(const char *device, qm_wwan_location_info **info);
QM_API int qm_wwan_get_sim_switch(int *choice, int *in_use);
QM_API int qm_wwan_set_sim_switch(int choice);

/* *settings: released with free(). */
QM_API int qm_wwan_get_network_settings(const char *device, qm_wwan_network_settings **settings);
QM_API int qm_wwan_set_network_settings(const char *device,
                                        const qm_wwan_network_settings *settings);

#ifdef __cplusplus
}

static_assert(sizeof(qm_wwan_reg_state) == 76 && offsetof(qm_wwan_reg_state, ps_state) == 4 &&
                  offsetof(qm_wwan_reg_state, system_type) == 8 &&
                  offsetof(qm_wwan_reg_state, network_name) == 12,
              "qm_wwan_reg_state layout");
static_assert(sizeof(qm_wwan_network_info) == 76 &&
                  offsetof(qm_wwan_network_info, system_type) == 64 &&
                  offsetof(qm_wwan_network_info, plmn) == 68 &&
                  offsetof(qm_wwan_network_info, preferred) == 72 &&
                  offsetof(qm_wwan_network_info, roaming) == 73 &&
                  offsetof(qm_wwan_network_info, forbidden) == 74 &&
                  offsetof(qm_wwan_network_info, home) == 75,
              "qm_wwan_network_info layout");
static_assert(offsetof(qm_wwan_location_info, tac) == 4 &&
                  offsetof(qm_wwan_location_info, cell_id) == 8,
              "qm_wwan_location_info layout");
static_assert(sizeof(qm_wwan_network_settings) == 208 &&
                  offsetof(qm_wwan_network_settings, usr) == 101 &&
                  offsetof(qm_wwan_network_settings, pwd) == 152 &&
                  offsetof(qm_wwan_network_settings, auth) == 204,
              "qm_wwan_network_settings layout");
#endif

#endif
