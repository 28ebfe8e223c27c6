/* ririv: date and time of the gateway's two clocks, NTP server and synchronisation. */
#ifndef RIRIV_TIME_H
#define RIRIV_TIME_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clock selectors. */
enum {
  QM_CLOCK_RTC = 0,    /* the battery-backed real-time clock */
  QM_CLOCK_SYSTEM = 1, /* the system time */
};

/* Outcomes of a synchronisation. */
enum {
  QM_NTP_SYNCED = 0,
  QM_NTP_SYNC_FAILURE = 1,
  QM_NTP_NO_SERVER_DEFINED = 2,
};

/* UTC. Only tm_sec to tm_year are read; a date that does not exist is refused with
 * QM_STATUS_INVALID_PARAMETER. */
typedef struct qm_system_date_time {
  struct tm tm;
  int32_t clock; /* QM_CLOCK_* */
} qm_system_date_time;

typedef void (*qm_system_sync_ntp_callback)(int state, void *context);

QM_API int qm_system_set_date_time(const qm_system_date_time *date_time);
/* *tm: UTC, released with free(). */
QM_API int qm_system_get_date_time(int clock, struct tm **tm);
/* *server: "host" or "host:port", released with free(); NULL when none is defined. */
QM_API int qm_system_get_ntp_server(char **server);
/* "host", "host:port" or "[v6 address]:port" (port 123 by default); "" removes it. */
QM_API int qm_system_set_ntp_server(const char *server);
/* Starts one SNTP exchange with the server; every registered callback gets its outcome.
 * QM_STATUS_RESOURCE_BUSY while one is under way. */
QM_API int qm_system_sync_ntp(void);
QM_API int qm_system_sync_ntp_register_callback(qm_system_sync_ntp_callback callback,
                                                void *context);
QM_API int qm_system_sync_ntp_deregister_callback(qm_system_sync_ntp_callback callback,
                                                  void *context);

#ifdef __cplusplus
}

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct tm) == 44 && sizeof(qm_system_date_time) == 48 &&
                  offsetof(qm_system_date_time, clock) == 44,
              "qm_system_date_time layout");
#endif
#endif

#endif
