/* Formatted output through the board's UART: %d %i %u %x %X %c %s %% with the
 * flags '0' and '-', a width, a precision (also '*' for strings) and the
 * lengths l, ll and z (targets/boards/riscv-virt/libc.c). */
#ifndef MPARSE_RISCV_STDIO_H
#define MPARSE_RISCV_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int putchar(int c);
int puts(const char* s);
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int snprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buf, size_t size, const char* format, va_list ap);

#ifdef __cplusplus
}
#endif

#endif
