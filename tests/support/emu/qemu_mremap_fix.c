/* qemu_mremap_fix: LD_PRELOAD shim for running armhf programs under qemu-user only.
 * qemu (7.2 and 10.0 alike) mishandles an in-place shrinking mremap() for 32-bit guests:
 * it re-reserves the range after the shrunk mapping, so the next mapping turns PROT_NONE.
 * LuaJIT's allocator trims that way, and a Lua heap of a few MB then crashes. The shim
 * does what Linux does for such a call anyway -- unmap the tail, keep the address. All
 * other mremap() calls go to the kernel (qemu) unchanged.
 *
 * The emulated program's children are host programs (a shell, qemu again): the ARM
 * libraries in LD_PRELOAD must not reach them, so the shim removes the variable once the
 * loader has used it. The run-armhf wrapper preloads again into every emulated program.
 * Never ship this to the target; it exists for the emulated test runs. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void drop_guest_preload(void) { unsetenv("LD_PRELOAD"); }

__attribute__((visibility("default"))) void* mremap(void* old_addr, size_t old_size,
                                                    size_t new_size, int flags, ...) {
  void* new_addr = NULL;
  if (flags & MREMAP_FIXED) {
    va_list ap;
    va_start(ap, flags);
    new_addr = va_arg(ap, void*);
    va_end(ap);
  }
  size_t pg = (size_t)sysconf(_SC_PAGESIZE);
  size_t o = (old_size + pg - 1) & ~(pg - 1), n = (new_size + pg - 1) & ~(pg - 1);
  if (!(flags & MREMAP_FIXED) && n != 0 && n < o && ((uintptr_t)old_addr & (pg - 1)) == 0) {
    if (munmap((char*)old_addr + n, o - n) != 0) return MAP_FAILED;
    return old_addr;
  }
  long r = syscall(SYS_mremap, old_addr, old_size, new_size, flags, new_addr);
  return (void*)r; /* syscall() already set errno and returns -1 == MAP_FAILED */
}
