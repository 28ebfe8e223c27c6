/* The peer of sms_bench for bench/sms/run: the same GSM messages encoded and decoded by
 * libGammu through its public API, timed the same way (best of 7 rounds of 20000). Encoding
 * goes from UTF-8 text to the SUBMIT frames of every part; decoding takes the hexadecimal
 * parts that `sms_bench pdus` prints (standard input), as libsms is handed them.
 * Prints one "name<TAB>operation<TAB>ns/op" line per message and operation.
 * Built by the run script only where libgammu-dev is installed. */
#include <gammu.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_PARTS 8

struct message {
  const char *name;
  char text[1024];
  gboolean unicode;
  char hex[MAX_PARTS][400];
  int parts;
};

static volatile long sink;

static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

static void encode(struct message *m) {
  GSM_MultiPartSMSInfo info;
  GSM_MultiSMSMessage sms;
  unsigned char text[2 * sizeof m->text + 2], frame[400];
  int i;
  GSM_ClearMultiPartSMSInfo(&info);
  DecodeUTF8(text, m->text, strlen(m->text));
  info.Class = -1;
  info.UnicodeCoding = m->unicode;
  info.EntriesNum = 1;
  info.Entries[0].ID = SMS_ConcatenatedTextLong;
  info.Entries[0].Buffer = text;
  if (GSM_EncodeMultiPartSMS(GSM_GetGlobalDebug(), &info, &sms) != ERR_NONE) abort();
  for (i = 0; i < sms.Number; i++) {
    int length = 0;
    EncodeUnicode(sms.SMS[i].Number, "+46708251358", 12);
    sms.SMS[i].PDU = SMS_Submit;
    if (GSM_EncodeSMSFrame(GSM_GetGlobalDebug(), &sms.SMS[i], frame, PHONE_SMSSubmit, &length,
                           TRUE) != ERR_NONE)
      abort();
    sink += length;
  }
}

static void decode(struct message *m) {
  int i;
  for (i = 0; i < m->parts; i++) {
    unsigned char bytes[200];
    size_t n = strlen(m->hex[i]), pos = 0;
    GSM_SMSMessage sms;
    if (!DecodeHexBin(bytes, (const unsigned char *)m->hex[i], n)) abort();
    if (GSM_DecodePDUFrame(GSM_GetGlobalDebug(), &sms, bytes, n / 2, &pos, TRUE) != ERR_NONE)
      abort();
    sink += sms.Length;
  }
}

static void measure(const char *what, struct message *m, void (*op)(struct message *)) {
  double best = 1e30;
  int round, i;
  op(m);
  for (round = 0; round < 7; round++) {
    const int iters = 20000;
    double t0 = now_ns(), t;
    for (i = 0; i < iters; i++) op(m);
    t = (now_ns() - t0) / iters;
    if (t < best) best = t;
  }
  printf("%s\t%s\t%.1f\n", m->name, what, best);
}

int main(void) {
  static struct message msgs[2];
  char line[600];
  int i, k;
  GSM_InitLocales(NULL);
  /* the texts of sms_bench */
  msgs[0].name = "gsm 7-bit, 160 chars";
  memset(msgs[0].text, 'x', 150);
  strcpy(msgs[0].text + 150, "0123456789");
  msgs[1].name = "gsm ucs2, 3 parts";
  msgs[1].unicode = TRUE;
  for (i = 0; i < 200; i++) memcpy(msgs[1].text + 2 * i, "абвгдеж" + 2 * (i % 7), 2);
  while (fgets(line, sizeof line, stdin)) {
    char *tab = strchr(line, '\t');
    if (!tab) continue;
    *tab = 0;
    tab[strcspn(tab + 1, "\r\n") + 1] = 0;
    for (k = 0; k < 2; k++)
      if (strcmp(line, msgs[k].name) == 0 && msgs[k].parts < MAX_PARTS &&
          strlen(tab + 1) < sizeof msgs[k].hex[0])
        strcpy(msgs[k].hex[msgs[k].parts++], tab + 1);
  }
  for (k = 0; k < 2; k++) {
    if (!msgs[k].parts) {
      fprintf(stderr, "gammu_bench: no parts of '%s' on standard input\n", msgs[k].name);
      return 1;
    }
    measure("encode", &msgs[k], encode);
    measure("decode", &msgs[k], decode);
  }
  return 0;
}
