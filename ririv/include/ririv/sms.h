/* ririv: short messages through the modem, as raw PDUs (3GPP TS 23.040 TPDUs preceded by the
 * service centre field, as in PDU mode of 3GPP TS 27.005), and the service centre address. */
#ifndef RIRIV_SMS_H
#define RIRIV_SMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A received message: the device it came in on, and its PDU (an SMS-DELIVER); both valid
 * during the call only. */
typedef void (*qm_sms_new_sms_cb)(const char *device, int length, const void *pdu, void *context);

/* *smsc: "+" and digits, released with free(). */
QM_API int qm_sms_get_smsc(const char *device, char **smsc);
QM_API int qm_sms_set_smsc(const char *device, const char *smsc);
/* pdu: one SMS-SUBMIT of length bytes. Takes a while: meant to be called off the caller's
 * main thread. */
QM_API int qm_sms_send(const char *device, uint16_t length, const void *pdu);
/* A registration is named by (device, callback, context), all three. */
QM_API int qm_sms_register_new_sms(const char *device, qm_sms_new_sms_cb cb, void *context);
QM_API int qm_sms_deregister_new_sms(const char *device, qm_sms_new_sms_cb cb, void *context);

#ifdef __cplusplus
}
#endif

#endif
