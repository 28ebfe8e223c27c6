/* ririv: firmware upgrade sessions. One session at a time: start, the image in chunks, stop.
 *
 * Image format (all integers little-endian):
 *   offset  0, 4 bytes   magic "RVFW"
 *   offset  4, 16 bytes  version text, NUL-padded (at least one character)
 *   offset 20, 4 bytes   payload length in bytes
 *   offset 24, 4 bytes   CRC-32 of the payload (IEEE 802.3, as zlib's crc32)
 *   offset 28            payload, exactly the length above
 * qm_upgrade_stop judges the image: a good one is installed into the firmware slot that is
 * not active (the backup slot), which becomes the active one at the next qm_reset_system; a
 * bad one (magic, length or CRC wrong, or cut short) gives QM_STATUS_ERROR and installs
 * nothing. Either way the session is over.
 */
#ifndef RIRIV_UPGRADE_H
#define RIRIV_UPGRADE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QM_UPGRADE_MAGIC "RVFW"
#define QM_UPGRADE_HEADER_LEN 28
#define QM_UPGRADE_VERSION_LEN 16
#define QM_UPGRADE_CHUNK_MAX 16384

/* *handle: the session's nonzero handle. QM_STATUS_RESOURCE_BUSY while one is open. */
QM_API int qm_upgrade_start(uint32_t *handle);
/* Appends length bytes (at most QM_UPGRADE_CHUNK_MAX) to the session's image. */
QM_API int qm_upgrade_data(uint32_t handle, const void *data, uint32_t length);
/* Ends the session and judges the image. */
QM_API int qm_upgrade_stop(uint32_t handle);

#ifdef __cplusplus
}
#endif

#endif
