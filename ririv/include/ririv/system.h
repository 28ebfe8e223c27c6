/* ririv: system control (serial number, firmware slots, resets, provisioning, power). */
#ifndef RIRIV_SYSTEM_H
#define RIRIV_SYSTEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slot kinds. */
enum {
  QM_SLOT_BOOTLOADER = 0,
  QM_SLOT_FIRMWARE = 1,
  QM_SLOT_CUST_CONFIG = 2,
  QM_SLOT_DEVIMAGE = 3,
  QM_SLOT_DEV_CONFIG = 4,
  QM_SLOT_KEY = 5,
};

typedef struct qm_slot {
  int32_t type;   /* QM_SLOT_* */
  uint8_t active; /* nonzero for the active slot */
  uint8_t pad[3];
  int32_t size;
  char version[32];
  char uid[68];
} qm_slot;

/* One block: count, then count records back to back. */
typedef struct qm_slot_list {
  uint16_t count;
  uint16_t pad;
  qm_slot slots[];
} qm_slot_list;

/* Power-down modes. */
enum {
  QM_POWER_DOWN_NONE = 0,
  QM_POWER_DOWN_IGNITION = 1,
  QM_POWER_DOWN_TIMEDWAIT = 2,
  QM_POWER_DOWN_IGNTWAIT = 3,
};

/* *serial: a NUL-terminated text, released with free(). */
QM_API int qm_get_serial_number(char **serial);
/* *list: one block, released with free(). */
QM_API int qm_get_slot_list(qm_slot_list **list);
QM_API int qm_reset_system(uint8_t code, const char *requester);
QM_API int qm_reset_peripherals(void);
QM_API int qm_prov_check_update(uint8_t flag);
QM_API int qm_prov_set_automatic(uint8_t flag);
QM_API int qm_system_power_down(int mode);
QM_API int qm_system_set_timed_wakeup(int32_t seconds);

#ifdef __cplusplus
}

static_assert(sizeof(qm_slot) == 112, "qm_slot is 112 bytes");
static_assert(offsetof(qm_slot, type) == 0 && offsetof(qm_slot, active) == 4 &&
                  offsetof(qm_slot, size) == 8 && offsetof(qm_slot, version) == 12 &&
                  offsetof(qm_slot, uid) == 44,
              "qm_slot layout");
static_assert(offsetof(qm_slot_list, count) == 0 && offsetof(qm_slot_list, slots) == 4,
              "qm_slot_list layout");
#endif

#endif
