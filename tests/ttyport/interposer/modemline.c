/*
 * Test-only stand-in for modem control lines.
 *
 * A pseudo-terminal has no modem lines: TIOCMGET and TIOCMSET fail on it with ENOTTY. The
 * ttyport specs need lines that they can raise and drop while a monitor polls them, so this
 * library, loaded into gwhost with LD_PRELOAD by the specs' CTest setup, keeps a modem-status
 * word for each descriptor a spec names and answers TIOCMGET/TIOCMSET from it. It also
 * remembers the last termios written to such a descriptor, because the pty driver forces
 * CS8 and clears PARENB on every write, so those bits cannot be read back from a pty.
 * Descriptors that were not named go to the real calls untouched. It is never linked into a
 * module.
 *
 * Specs reach the control functions below through LuaJIT's FFI (ffi.C), as the library is
 * part of the process's global scope.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#define MAX_PORTS 64

struct port {
  int fd; /* -1: free slot */
  int word;
  long reads;
  long writes;
  long termios_writes;
  unsigned long fail_request; /* 0: no fault armed */
  int fail_errno;
  int fail_count;
  int has_termios;
  struct termios written;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct port ports[MAX_PORTS];
static int initialised;
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_tcsetattr)(int, int, const struct termios *);

__attribute__((constructor)) static void resolve(void) {
  real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  real_tcsetattr = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
}

static void init_ports(void) {
  if (initialised) return;
  for (int i = 0; i < MAX_PORTS; i++) ports[i].fd = -1;
  initialised = 1;
}

static struct port *slot(int fd) {
  init_ports();
  for (int i = 0; i < MAX_PORTS; i++)
    if (ports[i].fd == fd) return &ports[i];
  return NULL;
}

static struct port *find(int fd) { return fd >= 0 ? slot(fd) : NULL; }

/* Emulates the modem-status word of fd from now on, starting with word. */
int modemline_attach(int fd, int word) {
  pthread_mutex_lock(&lock);
  struct port *p = find(fd);
  if (p == NULL && fd >= 0) p = slot(-1);
  if (p != NULL) {
    memset(p, 0, sizeof *p);
    p->fd = fd;
    p->word = word;
  }
  pthread_mutex_unlock(&lock);
  return p != NULL ? 0 : -1;
}

void modemline_detach(int fd) {
  pthread_mutex_lock(&lock);
  struct port *p = find(fd);
  if (p != NULL) p->fd = -1;
  pthread_mutex_unlock(&lock);
}

/* What the far end and the driver show now: the whole word. */
int modemline_set(int fd, int word) {
  pthread_mutex_lock(&lock);
  struct port *p = find(fd);
  if (p != NULL) p->word = word;
  pthread_mutex_unlock(&lock);
  return p != NULL ? 0 : -1;
}

int modemline_get(int fd) {
  pthread_mutex_lock(&lock);
  struct port *p = find(fd);
  int word = p != NULL ? p->word : -1;
  pthread_mutex_unlock(&lock);
  return word;
}

/* Number of calls seen for fd: 0 TIOCMGET, 1 TIOCMSET, 2 tcsetattr. */
long modemline_count(int fd, int which) {
  pthread_mutex_lock(&lock);
  struct port *p = find(fd);
  long n = p == NULL ? -1 : which == 0 ? p->reads : which == 1 ? p->writes : p->termios_writes;
  pthread_mutex_unlock(&lock);
  return n;
}

/* The next count calls of request on fd fail with err: TIOCMGET, TIOCMSET, or TCSETS for
 * tcsetattr. */
int modemline_fail(int fd, unsigned long request, int err, int count) {
  pthread_mutex_lock(&lock);
  struct port *p = find(fd);
  if (p != NULL) {
    p->fail_request = request;
    p->fail_errno = err;
    p->fail_count = count;
  }
  pthread_mutex_unlock(&lock);
  return p != NULL ? 0 : -1;
}

/* Copies the last termios written to fd with tcsetattr; 0 when there was one. */
int modemline_written_termios(int fd, struct termios *out) {
  pthread_mutex_lock(&lock);
  struct port *p = find(fd);
  int ok = p != NULL && p->has_termios;
  if (ok) *out = p->written;
  pthread_mutex_unlock(&lock);
  return ok ? 0 : -1;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);

  if (request == TIOCMGET || request == TIOCMSET) {
    pthread_mutex_lock(&lock);
    struct port *p = find(fd);
    if (p != NULL) {
      int rc = 0, err = 0;
      if (request == TIOCMGET)
        p->reads++;
      else
        p->writes++;
      if (fcntl(fd, F_GETFD) == -1) {
        rc = -1;
        err = errno;
      } else if (p->fail_count > 0 && p->fail_request == request) {
        p->fail_count--;
        rc = -1;
        err = p->fail_errno;
      } else if (request == TIOCMGET) {
        *(int *)arg = p->word;
      } else {
        p->word = *(const int *)arg;
      }
      pthread_mutex_unlock(&lock);
      if (rc == -1) errno = err;
      return rc;
    }
    pthread_mutex_unlock(&lock);
  }
  if (real_ioctl == NULL) resolve();
  return real_ioctl(fd, request, arg);
}

/* The kernel's own termios record, as TCSETS takes it. */
struct kernel_termios {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
};

/* glibc keeps a "zero input speed" marker in this c_iflag bit; the kernel never sees it. */
#define GLIBC_IBAUD0 020000000000u

static int write_termios(int fd, int action, const struct termios *t) {
  unsigned long request;
  switch (action) {
    case TCSANOW: request = TCSETS; break;
    case TCSADRAIN: request = TCSETSW; break;
    case TCSAFLUSH: request = TCSETSF; break;
    default: errno = EINVAL; return -1;
  }
  struct kernel_termios k;
  memset(&k, 0, sizeof k);
  k.c_iflag = t->c_iflag & ~GLIBC_IBAUD0;
  k.c_oflag = t->c_oflag;
  k.c_cflag = t->c_cflag;
  k.c_lflag = t->c_lflag;
  k.c_line = t->c_line;
  memcpy(k.c_cc, t->c_cc, sizeof k.c_cc);
  return (int)syscall(SYS_ioctl, fd, request, &k);
}

int tcsetattr(int fd, int action, const struct termios *t) {
  pthread_mutex_lock(&lock);
  struct port *p = find(fd);
  if (p == NULL) {
    pthread_mutex_unlock(&lock);
    if (real_tcsetattr == NULL) resolve();
    return real_tcsetattr(fd, action, t);
  }
  p->termios_writes++;
  int rc, err = 0;
  if (p->fail_count > 0 && p->fail_request == TCSETS) {
    p->fail_count--;
    rc = -1;
    err = p->fail_errno;
  } else {
    rc = write_termios(fd, action, t);
    if (rc == 0) {
      p->written = *t;
      p->has_termios = 1;
    } else {
      err = errno;
    }
  }
  pthread_mutex_unlock(&lock);
  if (rc == -1) errno = err;
  return rc;
}
