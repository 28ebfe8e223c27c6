/* ririv: the gateway's device SDK, C API.
 *
 * Conventions shared by every call:
 * - Every call but qm_init/qm_deinit returns a status: 0 success, or one of QM_STATUS_*;
 *   any other value is an unknown error. Out-parameters are valid only after status 0.
 * - Records are plain structures of little-endian integers and fixed-width char arrays.
 *   A char array is NUL-padded and may be full without a terminator.
 * - Variable-length results (lists, strings, returned records) are allocated by the SDK and
 *   released by the caller with free().
 * - Input strings are NUL-terminated and only valid during the call; the SDK copies what it
 *   keeps.
 * - Callbacks run on threads of the SDK, event data first, context last; pointers they get
 *   are valid only during the call unless the area says otherwise. Once a deregistration has
 *   returned no new call starts; one already running may still finish.
 * - Calls are accepted from any thread.
 *
 * Each area of the SDK has its own header under ririv/, all included here.
 */
#ifndef RIRIV_H
#define RIRIV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QM_STATUS_OK = 0,
  QM_STATUS_ERROR = 1,
  QM_STATUS_RESOURCE_BUSY = 2,
  QM_STATUS_INVALID_PARAMETER = 3,
  QM_STATUS_RESOURCE_UNAVAILABLE = 4,
};

#define QM_API __attribute__((visibility("default")))

/* Lifetime: once per client, before and after every other call. */
QM_API int qm_init(const char *client_name);
QM_API int qm_deinit(void);

#ifdef __cplusplus
}
#endif

#include "ririv/system.h"
#include "ririv/kvpair.h"
#include "ririv/device.h"
#include "ririv/net.h"
#include "ririv/wlan.h"
#include "ririv/wwan.h"
#include "ririv/sms.h"
#include "ririv/hal.h"
#include "ririv/upgrade.h"
#include "ririv/gps.h"
#include "ririv/time.h"
#include "ririv/ui.h"

#endif
