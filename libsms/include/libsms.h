/*
 * libsms: SMS PDU codec for GSM/UMTS (3GPP TS 23.040, alphabets of 3GPP TS 23.038) and
 * CDMA (3GPP2 C.S0015) point-to-point messages.
 *
 * Text is UTF-8 in both directions. Every call is reentrant; the only state is the
 * per-thread code of the last failure (sms_last_error).
 *
 * Argument order of both create calls: the recipient address first, then the text.
 *   recipient  "+" followed by digits for an international number, else digits alone.
 *              GSM accepts 1 to 20 of 0-9 * # a b c; CDMA 1 to 32 of 0-9 * #.
 *   text       UTF-8; invalid UTF-8 is refused rather than patched.
 *   id         reference number: the concatenation reference of a GSM multipart message,
 *              the MESSAGE_ID of a CDMA message.
 *   flash      non-zero: GSM message class 0; CDMA message display mode "immediate".
 *   force_ucs2 non-zero: UCS2 (GSM) or Unicode (CDMA) even for text the 7-bit alphabet
 *              could carry.
 *
 * GSM coding values (sms_pdu_info.coding):
 *   0  GSM 7-bit default alphabet (with its extension table)
 *   1  8-bit data; the text is the user data written as lowercase hexadecimal digits,
 *      as in the text mode of 3GPP TS 27.005, so that binary content survives
 *   2  UCS2 (UTF-16; surrogate pairs are joined)
 *   3  compressed text; the text is left empty
 *   4  reserved alphabet value of a general coding group
 *   5  reserved coding group
 *   6  7-bit text that selects a national language shift table
 *   For 4 to 6 the text is a best-effort reading in the default alphabet (what a receiving
 *   entity is told to assume); it cannot be relied on.
 *  -1  the PDU could not be decoded (see sms_pdu_parse)
 *
 * CDMA coding values (sms_cdma_info.coding) are the MSG_ENCODING values of the standard:
 *   0 octet (text as hexadecimal digits), 2 7-bit ASCII, 3 IA5, 4 Unicode (UTF-16),
 *   8 Latin-1, 9 GSM 7-bit, 10 GSM data coding scheme are turned into text; the other
 *   encodings leave the text empty.
 *
 * Decoded fields: date "yy/MM/dd" and time "hh:mm:ss" of the service centre time stamp
 * (the time zone is dropped), empty when the message has none; an international address
 * carries a leading "+". A message in one part has part_count 1, part_index 1 and
 * part_refno 0 (GSM) or its MESSAGE_ID (CDMA). For an SMS-SUBMIT (such as sms_pdu_create
 * makes) "sender" holds the destination address.
 *
 * Failures: sms_pdu_parse returns a negative SMS_E_* code and leaves every string field
 * empty, the numbers 0 and coding -1; cdma_pdu_parse returns NULL; the create calls return
 * NULL or 0. Each failure also sets the thread's sms_last_error(); sms_strerror() names it.
 */
#ifndef LIBSMS_H
#define LIBSMS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LIBSMS_API __attribute__((visibility("default")))
#else
#define LIBSMS_API
#endif

enum {
  SMS_OK = 0,
  SMS_E_ARGUMENT = -1,  /* a NULL argument */
  SMS_E_EMPTY = -2,     /* no PDU at all */
  SMS_E_HEX = -3,       /* not hexadecimal text, or an odd number of digits */
  SMS_E_TRUNCATED = -4, /* the PDU ends inside a field or before the data its lengths give */
  SMS_E_LENGTH = -5,    /* a length field beyond what the standard allows */
  SMS_E_TYPE = -6,      /* a message type this codec does not decode */
  SMS_E_HEADER = -7,    /* malformed user data header */
  SMS_E_NO_TEXT = -8,   /* a CDMA message without user data */
  SMS_E_ADDRESS = -9,   /* recipient or service centre address not valid */
  SMS_E_TEXT = -10,     /* text is not valid UTF-8 */
  SMS_E_TOO_LONG = -11, /* more than 255 parts (GSM) or one message (CDMA) */
  SMS_E_NOMEM = -12
};

typedef struct sms_pdu {
  int32_t length;
  unsigned char *data; /* malloc'd; freed by the caller */
} sms_pdu;

/* The parts of one message in order; the list and each part's data are freed with free(). */
typedef struct sms_pdu_list {
  int32_t count;
  sms_pdu pdu[];
} sms_pdu_list;

typedef struct sms_pdu_info {
  char service_center[64];
  char sender[64];
  char date[10];
  char time[10];
  char text[648];
  int32_t part_count;
  int32_t part_index;
  int32_t part_refno;
  uint8_t mti;
  uint8_t tp_pid;
  uint8_t reserved[2];
  int32_t coding;
} sms_pdu_info;

/* Allocated by cdma_pdu_parse in one block with room for the text; freed with free(). */
typedef struct sms_cdma_info {
  char sender[64];
  char date[10];
  char time[14];
  int32_t part_count;
  int32_t part_index;
  int32_t part_refno;
  int32_t coding;
  char text[];
} sms_cdma_info;

/* SMS-SUBMIT PDUs as a modem takes them in PDU mode: each starts with the service centre
 * field (smsc, or the octet 00 for the modem's default when smsc is NULL or empty). Parts
 * hold up to 153 septets or 67 UTF-16 units; a single message up to 160 or 70. */
LIBSMS_API sms_pdu_list *sms_pdu_create(const char *recipient, const char *text, const char *smsc,
                                        uint8_t id, int flash, int force_ucs2);

/* SMS-DELIVER PDUs as a service centre hands a message to the recipient's modem: the same
 * parts, codings and options as sms_pdu_create, with the sender's address (the recipient's
 * rules) in TP-OA and stamp (Unix seconds) as the service centre time stamp, in UTC (time
 * zone 0). smsc NULL or empty gives the octet 00. For tests and simulators of a receiver. */
LIBSMS_API sms_pdu_list *sms_deliver_create(const char *sender, const char *text, const char *smsc,
                                            uint8_t id, int flash, int force_ucs2, int64_t stamp);

/* A point-to-point transport layer message (teleservice 4098) of one part: up to 160
 * 7-bit ASCII characters or 70 UTF-16 units. Returns its length and stores the malloc'd
 * bytes in *pdu, or returns 0 and stores NULL. */
LIBSMS_API int sms_cdma_create(const char *recipient, const char *text, uint8_t id, int flash,
                               int force_ucs2, char **pdu);

/* Decodes an SMS-DELIVER or SMS-SUBMIT given as hexadecimal text (either case) that starts
 * with the service centre field. Returns SMS_OK or a negative SMS_E_* code. */
LIBSMS_API int sms_pdu_parse(sms_pdu_info *info, const char *hex);

/* Decodes a point-to-point or broadcast transport layer message given as raw bytes. */
LIBSMS_API sms_cdma_info *cdma_pdu_parse(const char *pdu, size_t length);

/* The code of this thread's last failed call (SMS_OK before any failure). */
LIBSMS_API int sms_last_error(void);

/* A short English description of an SMS_E_* code. */
LIBSMS_API const char *sms_strerror(int code);

#ifdef __cplusplus
}

static_assert(sizeof(sms_pdu_info) == 816);
static_assert(offsetof(sms_pdu_info, sender) == 64);
static_assert(offsetof(sms_pdu_info, date) == 128);
static_assert(offsetof(sms_pdu_info, time) == 138);
static_assert(offsetof(sms_pdu_info, text) == 148);
static_assert(offsetof(sms_pdu_info, part_count) == 796);
static_assert(offsetof(sms_pdu_info, part_index) == 800);
static_assert(offsetof(sms_pdu_info, part_refno) == 804);
static_assert(offsetof(sms_pdu_info, mti) == 808);
static_assert(offsetof(sms_pdu_info, tp_pid) == 809);
static_assert(offsetof(sms_pdu_info, coding) == 812);

static_assert(offsetof(sms_cdma_info, date) == 64);
static_assert(offsetof(sms_cdma_info, time) == 74);
static_assert(offsetof(sms_cdma_info, part_count) == 88);
static_assert(offsetof(sms_cdma_info, part_index) == 92);
static_assert(offsetof(sms_cdma_info, part_refno) == 96);
static_assert(offsetof(sms_cdma_info, coding) == 100);
static_assert(offsetof(sms_cdma_info, text) == 104);

/* The list holds pointers: its layout is fixed for the 32-bit target only. */
static_assert(sizeof(void *) != 4 || sizeof(sms_pdu) == 8);
static_assert(sizeof(void *) != 4 || offsetof(sms_pdu, data) == 4);
static_assert(sizeof(void *) != 4 || offsetof(sms_pdu_list, pdu) == 4);
#endif

#endif
