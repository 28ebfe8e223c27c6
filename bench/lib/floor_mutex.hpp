// The lock the binding's bridges take (an adaptive mutex, the cheaper one under
// contention), for the floors that must pay what the binding pays.
#pragma once

#include <pthread.h>
#include <uv.h>

inline void init_floor_mutex(uv_mutex_t *m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
  if (pthread_mutex_init(m, &a) != 0) uv_mutex_init(m);
  pthread_mutexattr_destroy(&a);
}
