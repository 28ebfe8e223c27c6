/* ririv: plug-in devices and boards, with arrival and removal notifications. */
#ifndef RIRIV_DEVICE_H
#define RIRIV_DEVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Device kinds: bits of qm_device.device_type. */
enum {
  QM_DEVICE_NETWORK = 0x01,
  QM_DEVICE_SERIAL = 0x02,
  QM_DEVICE_DAC = 0x04,
  QM_DEVICE_GPIO = 0x08,
  QM_DEVICE_ADC = 0x10,
};

/* Locations: qm_device.location, and the selector of qm_device_list. */
enum {
  QM_LOCATION_GPIO = 0,
  QM_LOCATION_SLOT1 = 1,
  QM_LOCATION_SLOT2 = 2,
  QM_LOCATION_MAINBOARD = 4,
  QM_LOCATION_ALL = 7,
};

/* Bits of qm_device.status. */
enum {
  QM_DEVICE_PRESENT = 0x01,
  QM_DEVICE_CLAIMED = 0x02,
};

/* Notification events. */
enum {
  QM_DEVICE_ARRIVED = 0,
  QM_DEVICE_REMOVED = 1,
  QM_DEVICE_CLAIMED_EVENT = 2,
  QM_DEVICE_RELEASED = 3,
};

typedef struct qm_device {
  char friendly_name[52];
  char device_name[100];
  uint32_t device_type; /* QM_DEVICE_* bits */
  int32_t location;     /* QM_LOCATION_* */
  uint32_t status;      /* QM_DEVICE_PRESENT, QM_DEVICE_CLAIMED */
} qm_device;

typedef struct __attribute__((packed)) qm_board {
  uint8_t slot_id;
  char board_id[15];
  char hw_ver[5];
} qm_board;

/* device: valid during the call only. */
typedef void (*qm_device_notification_cb)(const qm_device *device, int event, void *context);

/* *list: count records, released with free(). */
QM_API int qm_device_list(int location, int *count, qm_device **list);
QM_API int qm_device_board_list(uint8_t *count, qm_board **list);
/* flags: 1 reports every device. The context alone names the registration. */
QM_API int qm_device_register_notification(int flags, qm_device_notification_cb callback,
                                           void *context);
QM_API int qm_device_deregister_notification(void *context);

#ifdef __cplusplus
}

static_assert(sizeof(qm_device) == 164, "qm_device is 164 bytes");
static_assert(offsetof(qm_device, device_name) == 52 && offsetof(qm_device, device_type) == 152 &&
                  offsetof(qm_device, location) == 156 && offsetof(qm_device, status) == 160,
              "qm_device layout");
static_assert(sizeof(qm_board) == 21 && offsetof(qm_board, board_id) == 1 &&
                  offsetof(qm_board, hw_ver) == 16,
              "qm_board layout");
#endif

#endif
