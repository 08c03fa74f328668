// The two services lwIP needs without an operating system layer: a
// millisecond clock for its timers and random numbers for initial sequence
// numbers and ports.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>

#include "lwip/arch.h"
#include "lwip/sys.h"

u32_t sys_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

uint32_t zv_lwip_rand(void) {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    v = (uint32_t)ts.tv_nsec ^ (uint32_t)rand();
  }
  return v;
}

void zv_lwip_assert(const char* msg, const char* file, int line) {
  fprintf(stderr, "lwip: assertion \"%s\" failed at %s:%d\n", msg, file, line);
  abort();
}
