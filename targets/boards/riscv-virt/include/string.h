/* The few C library functions mparse and its programs use, for the
 * freestanding RISC-V toolchain, which has no C library (targets/boards/riscv-virt/libc.c). */
#ifndef MPARSE_RISCV_STRING_H
#define MPARSE_RISCV_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* memchr(const void* s, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strcspn(const char* s, const char* reject);
char* strstr(const char* haystack, const char* needle);
char* strchr(const char* s, int c);

#ifdef __cplusplus
}
#endif

#endif
