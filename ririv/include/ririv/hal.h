/* ririv: hardware mode of the serial ports (RS-232 or RS-485, with line termination). */
#ifndef RIRIV_HAL_H
#define RIRIV_HAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* qm_serial_config.mode */
enum {
  QM_SERIAL_RS232 = 1,
  QM_SERIAL_RS485 = 2,
};

typedef struct qm_serial_config {
  int32_t mode;        /* QM_SERIAL_* */
  int32_t termination; /* 1 = on; RS-485 only */
} qm_serial_config;

/* port: the port's SDK name (e.g. "/dev/ttyS1"). *answer: set to 1 when the mode changed,
 * so that the port must be reopened; otherwise left as it is. */
QM_API int qm_hal_serial_set_config(const char *port, const qm_serial_config *config,
                                    uint32_t *answer);

#ifdef __cplusplus
}

static_assert(sizeof(qm_serial_config) == 8 && offsetof(qm_serial_config, termination) == 4,
              "qm_serial_config layout");
#endif

#endif
