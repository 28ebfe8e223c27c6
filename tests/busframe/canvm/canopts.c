/* Test-only interposer of setsockopt for CAN_RAW sockets: it records the filters and the
 * loopback setting that a socket was given, then passes the call on. The specs read the
 * records back through FFI, to see the exact words the module installed: under user-mode
 * qemu, which does not pass these options to the kernel, the records are all there is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>

#define MAX_FDS 1024
#define MAX_FILTERS 64

struct record {
  int filters; /* -1: none given */
  struct can_filter filter[MAX_FILTERS];
  int loopback; /* -1: none given */
};

static struct record records[MAX_FDS];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static int (*real_setsockopt)(int, int, int, const void *, socklen_t);
static int (*real_socket)(int, int, int);

static void init(void) {
  real_setsockopt = (int (*)(int, int, int, const void *, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
  real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  for (int i = 0; i < MAX_FDS; i++) records[i].filters = records[i].loopback = -1;
}

void canopts_forget(int fd);

/* A new descriptor starts without records (descriptor numbers are reused). */
int socket(int domain, int type, int protocol) {
  pthread_once(&once, init);
  int fd = real_socket(domain, type, protocol);
  canopts_forget(fd);
  return fd;
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
  pthread_once(&once, init);
  if (level == SOL_CAN_RAW && fd >= 0 && fd < MAX_FDS) {
    pthread_mutex_lock(&lock);
    struct record *r = &records[fd];
    if (name == CAN_RAW_FILTER) {
      size_t n = len / sizeof(struct can_filter);
      if (n > MAX_FILTERS) n = MAX_FILTERS;
      r->filters = (int)n;
      if (n) memcpy(r->filter, value, n * sizeof(struct can_filter));
    } else if (name == CAN_RAW_LOOPBACK && len >= sizeof(int)) {
      memcpy(&r->loopback, value, sizeof(int));
    }
    pthread_mutex_unlock(&lock);
  }
  return real_setsockopt(fd, level, name, value, len);
}

/* Copies up to cap filters last given to fd into ids and masks; their count, -1 when none
 * were given since canopts_forget. */
int canopts_filters(int fd, unsigned *ids, unsigned *masks, int cap) {
  pthread_once(&once, init);
  if (fd < 0 || fd >= MAX_FDS) return -1;
  pthread_mutex_lock(&lock);
  int n = records[fd].filters;
  for (int i = 0; i < n && i < cap; i++) {
    ids[i] = records[fd].filter[i].can_id;
    masks[i] = records[fd].filter[i].can_mask;
  }
  pthread_mutex_unlock(&lock);
  return n;
}

/* The loopback value last given to fd, -1 when none was. */
int canopts_loopback(int fd) {
  pthread_once(&once, init);
  if (fd < 0 || fd >= MAX_FDS) return -1;
  pthread_mutex_lock(&lock);
  int v = records[fd].loopback;
  pthread_mutex_unlock(&lock);
  return v;
}

/* Forgets what fd was given. */
void canopts_forget(int fd) {
  pthread_once(&once, init);
  if (fd < 0 || fd >= MAX_FDS) return;
  pthread_mutex_lock(&lock);
  records[fd].filters = records[fd].loopback = -1;
  pthread_mutex_unlock(&lock);
}
