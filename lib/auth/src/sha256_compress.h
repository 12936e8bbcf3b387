// SHA-256's compression function (FIPS 180-4, 6.2.2): the portable C form,
// which every target but ARMv6-M runs and which is the reference for the
// Thumb-1 form there (sha256_thumb1.cpp, written by scripts/gen_sha256_thumb1.py).
// For the library's sources and its board tests.
#ifndef MPARSE_AUTH_SHA256_COMPRESS_H
#define MPARSE_AUTH_SHA256_COMPRESS_H

#include <stddef.h>
#include <stdint.h>

#include "mparse/flash_tables.h"

// ARMv6-M (Cortex-M0, M0+, M1) compresses in Thumb-1 assembly unless
// MPARSE_SHA256_PORTABLE is defined.
#if defined(__ARM_ARCH_6M__) && !defined(MPARSE_SHA256_PORTABLE)
#define MPARSE_SHA256_THUMB1 1
#else
#define MPARSE_SHA256_THUMB1 0
#endif

namespace mparse_detail {

// The round constants: the first 32 bits of the fractional parts of the cube
// roots of the first 64 primes (FIPS 180-4, 4.2.2). Defined in sha256.cpp, in
// flash on AVR (read through MPARSE_FLASH_U32).
extern const uint32_t sha256_k[64] MPARSE_FLASH;

// Clears n words at p with stores the compiler cannot drop.
inline void wipe_words(uint32_t* p, size_t n)
{
    volatile uint32_t* w = p;
    while (n-- > 0) {
        *w++ = 0;
    }
}

inline uint32_t sha256_rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32U - n)); }

inline uint32_t sha256_load_be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// One 64-byte block into h, read byte by byte (any alignment will do). The
// message schedule is kept as 16 words, each replaced as the rounds pass it
// (W_t for t >= 16 computed over W_(t-16)), so the stack holds 64 bytes of
// it, not 256. The schedule and the working variables are wiped before it
// returns. A loop of single rounds: unrolled by eight with rotating names it
// is faster on the Cortex-M4 but two and a half to three times the flash on
// every target (about 6.5 KB on AVR), and no faster on the Cortex-M0.
inline void sha256_compress_portable(uint32_t h[8], const uint8_t* block)
{
    uint32_t w[16];
    for (unsigned i = 0; i < 16; ++i) {
        w[i] = sha256_load_be32(block + 4 * i);
    }
    uint32_t v[8];
    for (unsigned i = 0; i < 8; ++i) {
        v[i] = h[i];
    }
    for (unsigned t = 0; t < 64; ++t) {
        if (t >= 16) {
            const uint32_t w15 = w[(t - 15) & 15U];
            const uint32_t w2 = w[(t - 2) & 15U];
            const uint32_t s0 = sha256_rotr(w15, 7) ^ sha256_rotr(w15, 18) ^ (w15 >> 3);
            const uint32_t s1 = sha256_rotr(w2, 17) ^ sha256_rotr(w2, 19) ^ (w2 >> 10);
            w[t & 15U] += s0 + w[(t - 7) & 15U] + s1;
        }
        const uint32_t a = v[0];
        const uint32_t e = v[4];
        const uint32_t t1 = v[7] + (sha256_rotr(e, 6) ^ sha256_rotr(e, 11) ^ sha256_rotr(e, 25)) +
                            ((e & v[5]) ^ (~e & v[6])) + MPARSE_FLASH_U32(&sha256_k[t]) +
                            w[t & 15U];
        const uint32_t t2 = (sha256_rotr(a, 2) ^ sha256_rotr(a, 13) ^ sha256_rotr(a, 22)) +
                            ((a & v[1]) ^ (v[2] & (a ^ v[1])));
        v[7] = v[6];
        v[6] = v[5];
        v[5] = e;
        v[4] = v[3] + t1;
        v[3] = v[2];
        v[2] = v[1];
        v[1] = a;
        v[0] = t1 + t2;
    }
    for (unsigned i = 0; i < 8; ++i) {
        h[i] += v[i];
    }
    wipe_words(w, 16);
    wipe_words(v, 8);
}

}  // namespace mparse_detail

#if MPARSE_SHA256_THUMB1
// sha256_thumb1.cpp: the same compression for ARMv6-M, with k = sha256_k. The
// block may sit at any address.
extern "C" void mparse_sha256_compress_thumb1(uint32_t h[8], const uint8_t* block,
                                              const uint32_t* k);
#endif

#endif  // MPARSE_AUTH_SHA256_COMPRESS_H
