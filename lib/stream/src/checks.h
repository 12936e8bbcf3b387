// The assembler's invariant checks and its work counter, compiled in where
// MPARSE_CHECKS is defined (the test, sanitizer and fuzz builds: CMake's
// MPARSE_CHECKS option) and out of every other build. A failed check stops the
// program on the spot: no heap, no output, nothing to configure. Elsewhere a
// check is not even compiled, so it may name what only test builds define.
#ifndef MPARSE_STREAM_CHECKS_H
#define MPARSE_STREAM_CHECKS_H

#include <stdint.h>

#ifdef MPARSE_CHECKS
#define MPARSE_ASSERT(cond)   \
    do {                      \
        if (!(cond)) {        \
            __builtin_trap(); \
        }                     \
    } while (false)
// Adds n to urc_stream_work: bytes examined, copied or moved.
#define MPARSE_COUNT_WORK(n) (urc_stream_work += static_cast<uint64_t>(n))
#else
#define MPARSE_ASSERT(cond) static_cast<void>(0)
#define MPARSE_COUNT_WORK(n) static_cast<void>(0)
#endif

#endif  // MPARSE_STREAM_CHECKS_H
