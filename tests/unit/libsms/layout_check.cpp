// Compiled for a 32-bit target by CTest: the header's layout assertions then apply in full.
#include <libsms.h>

static_assert(sizeof(void *) == 4, "this check is meant for a 32-bit target");
static_assert(sizeof(sms_pdu_list) == 4);
static_assert(sizeof(sms_cdma_info) == 104);
