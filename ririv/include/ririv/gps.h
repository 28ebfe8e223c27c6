/* ririv: the GPS receiver and its NMEA stream. */
#ifndef RIRIV_GPS_H
#define RIRIV_GPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of qm_gps_status.flags. */
enum {
  QM_GPS_PRESENT = 0x01,
  QM_GPS_ENABLED = 0x02,
};

typedef struct qm_gps_status {
  uint8_t flags; /* QM_GPS_* bits */
  uint8_t pad[3];
  int32_t interval; /* reporting interval, seconds */
} qm_gps_status;

/* chunk: NUL-terminated NMEA 0183 text, valid during the call only. Chunks follow one another
 * without regard to sentence boundaries. */
typedef void (*qm_gps_nmea_cb)(const char *chunk, void *context);

/* The callback and context name a stream; several may be registered. */
QM_API int qm_gps_register_nmea_callback(qm_gps_nmea_cb callback, void *context);
QM_API int qm_gps_deregister_nmea_callback(qm_gps_nmea_cb callback, void *context);
/* 0 off, 1 on. Once switching off has returned, no more text comes.
 * QM_STATUS_RESOURCE_UNAVAILABLE without a receiver. */
QM_API int qm_gps_set_enabled(int enabled);
/* Seconds, 1 to 3600. QM_STATUS_RESOURCE_UNAVAILABLE without a receiver. */
QM_API int qm_gps_set_reporting_interval(int interval);
/* *status: released with free(). */
QM_API int qm_gps_get_status(qm_gps_status **status);

#ifdef __cplusplus
}

static_assert(sizeof(qm_gps_status) == 8 && offsetof(qm_gps_status, interval) == 4,
              "qm_gps_status layout");
#endif

#endif
