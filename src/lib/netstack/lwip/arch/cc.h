// Compiler and platform glue for lwIP on a POSIX host.
#ifndef ZV_LWIP_ARCH_CC_H
#define ZV_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
// Defined in sys_arch.c; the extern "C" block lets C++ sources that include this header link to
// the C definitions.
uint32_t zv_lwip_rand(void);
void zv_lwip_assert(const char* msg, const char* file, int line);
#ifdef __cplusplus
}
#endif

#define LWIP_RAND() zv_lwip_rand()
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
// Does not return: the function behind it prints the message and aborts.
#define LWIP_PLATFORM_ASSERT(x) zv_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_NO_CTYPE_H 0

#endif
