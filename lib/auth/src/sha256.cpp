// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "hmac_detail.h"
#include "sha256_compress.h"

#include "mparse/auth.h"
#include "mparse/flash_tables.h"

const uint32_t mparse_detail::sha256_k[64] MPARSE_FLASH = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

// The initial hash value (FIPS 180-4, 5.3.3).
const uint32_t kInitial[8] MPARSE_FLASH = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr size_t kBlock = 64;

void store_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// One 64-byte block into h, at any alignment; the compression wipes its
// schedule and working variables itself.
void compress(uint32_t h[8], const uint8_t* block)
{
#if MPARSE_SHA256_THUMB1
    mparse_sha256_compress_thumb1(h, block, mparse_detail::sha256_k);
#else
    mparse_detail::sha256_compress_portable(h, block);
#endif
}

// The initial hash value, from flash where tables live there.
void load_initial(uint32_t h[8])
{
    for (unsigned i = 0; i < 8; ++i) {
        h[i] = MPARSE_FLASH_U32(&kInitial[i]);
    }
}

}  // namespace

namespace mparse_detail {

void wipe(void* p, size_t n)
{
#if defined(__GNUC__)
    // The C library's memset (word stores where it can), then an empty asm
    // statement that may read any memory through p, so the stores stay.
    memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile auto* b = static_cast<volatile uint8_t*>(p);
    while (n-- > 0) {
        *b++ = 0;
    }
#endif
}

}  // namespace mparse_detail

using mparse_detail::wipe;

void auth_sha256_init(auth_sha256_t* c)
{
    load_initial(c->h);
    c->bytes = 0;
}

void auth_sha256_update(auth_sha256_t* c, const uint8_t* data, size_t len)
{
    size_t fill = static_cast<size_t>(c->bytes % kBlock);
    c->bytes += len;
    while (len > 0) {
        if (fill == 0 && len >= kBlock) {
            compress(c->h, data);  // a whole block straight from the caller
            data += kBlock;
            len -= kBlock;
            continue;
        }
        const size_t n = len < kBlock - fill ? len : kBlock - fill;
        memcpy(c->block + fill, data, n);
        fill += n;
        data += n;
        len -= n;
        if (fill == kBlock) {
            compress(c->h, c->block);
            fill = 0;
        }
    }
}

void auth_sha256_final(auth_sha256_t* c, uint8_t out[AUTH_SHA256_SIZE])
{
    const uint64_t bits = c->bytes * 8U;
    size_t fill = static_cast<size_t>(c->bytes % kBlock);
    c->block[fill++] = 0x80;
    if (fill > kBlock - 8) {
        memset(c->block + fill, 0, kBlock - fill);
        compress(c->h, c->block);
        fill = 0;
    }
    memset(c->block + fill, 0, kBlock - 8 - fill);
    store_be32(c->block + kBlock - 8, static_cast<uint32_t>(bits >> 32));
    store_be32(c->block + kBlock - 4, static_cast<uint32_t>(bits));
    compress(c->h, c->block);
    for (size_t i = 0; i < 8; ++i) {
        store_be32(out + 4 * i, c->h[i]);
    }
    wipe(c, sizeof *c);
}

void mparse_detail::hmac_states(const uint8_t* key, size_t key_len, uint32_t inner[8],
                                uint32_t outer[8])
{
    uint8_t block[kBlock];
    memset(block, 0, sizeof block);
    if (key_len > kBlock) {
        auth_sha256_t c;
        auth_sha256_init(&c);
        auth_sha256_update(&c, key, key_len);
        auth_sha256_final(&c, block);
    } else if (key_len > 0) {
        memcpy(block, key, key_len);
    }
    for (size_t i = 0; i < kBlock; ++i) {
        block[i] = static_cast<uint8_t>(block[i] ^ 0x36U);
    }
    load_initial(inner);
    compress(inner, block);
    for (size_t i = 0; i < kBlock; ++i) {
        block[i] = static_cast<uint8_t>(block[i] ^ (0x36U ^ 0x5CU));
    }
    load_initial(outer);
    compress(outer, block);
    wipe(block, sizeof block);
}

// The outer hash runs in the inner one's state, over the inner digest held in
// out: no second state or digest on the stack (an 8-bit device has little).
void mparse_detail::hmac_finish(auth_sha256_t* inner, const uint32_t outer[8],
                                uint8_t out[AUTH_SHA256_SIZE])
{
    auth_sha256_final(inner, out);
    memcpy(inner->h, outer, sizeof inner->h);
    inner->bytes = kBlock;
    auth_sha256_update(inner, out, AUTH_SHA256_SIZE);
    auth_sha256_final(inner, out);
}

void auth_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len,
                      uint8_t out[AUTH_SHA256_SIZE])
{
    uint32_t outer[8];
    auth_sha256_t c;
    mparse_detail::hmac_states(key, key_len, c.h, outer);
    c.bytes = kBlock;
    auth_sha256_update(&c, msg, msg_len);
    mparse_detail::hmac_finish(&c, outer, out);
    wipe(outer, sizeof outer);
}
