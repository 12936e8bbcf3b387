/* The compiler's own fixed-width types: the freestanding toolchain has no C
 * library for GCC's stdint.h to forward to in a hosted build. */
#ifndef MPARSE_RISCV_STDINT_H
#define MPARSE_RISCV_STDINT_H
#include <stdint-gcc.h>
#endif
