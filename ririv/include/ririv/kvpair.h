/* ririv: provisioning key-value pairs, grouped in namespaces, with update callbacks. */
#ifndef RIRIV_KVPAIR_H
#define RIRIV_KVPAIR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QM_KVPAIR_NAME_LEN 64
#define QM_KVPAIR_VALUE_LEN 4096

typedef struct qm_kvpair {
  char ns[QM_KVPAIR_NAME_LEN];
  char key[QM_KVPAIR_NAME_LEN];
  uint32_t len; /* bytes of value that count */
  uint8_t value[QM_KVPAIR_VALUE_LEN];
} qm_kvpair;

/* update: a heap record that becomes the callee's, released with free(). */
typedef void (*qm_prov_kvpair_update_cb)(qm_kvpair *update, void *context);

/* request: ns and key. *result: released with free(), also when set on failure. */
QM_API int qm_prov_kvpair_get(const qm_kvpair *request, qm_kvpair **result);
QM_API int qm_prov_kvpair_set(const qm_kvpair *pair);
/* pair: ns and key. */
QM_API int qm_prov_kvpair_del(const qm_kvpair *pair);
/* *keys: *count names of QM_KVPAIR_NAME_LEN bytes back to back, released with free(). */
QM_API int qm_prov_kvpair_list(const char *ns, int *count, char **keys);
/* Every change of a key in ns is reported, later, on an SDK thread. */
QM_API int qm_prov_kvpair_register_update_callback(qm_prov_kvpair_update_cb callback, void *context,
                                                   const char *ns);
QM_API int qm_prov_kvpair_deregister_update_callback(qm_prov_kvpair_update_cb callback,
                                                     void *context, const char *ns);

#ifdef __cplusplus
}

static_assert(sizeof(qm_kvpair) == 4228 && offsetof(qm_kvpair, key) == 64 &&
                  offsetof(qm_kvpair, len) == 128 && offsetof(qm_kvpair, value) == 132,
              "qm_kvpair layout");
#endif

#endif
