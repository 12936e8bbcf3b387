// The parts of HMAC-SHA256 that auth.cpp builds the prepared key and the tag
// from; defined in sha256.cpp.
#ifndef MPARSE_AUTH_HMAC_DETAIL_H
#define MPARSE_AUTH_HMAC_DETAIL_H

#include <stddef.h>
#include <stdint.h>

#include "mparse/auth.h"

namespace mparse_detail {

// The SHA-256 states after the key's padded block XOR 0x36 (inner) and 0x5C
// (outer); a key over 64 bytes is replaced by its digest first.
void hmac_states(const uint8_t* key, size_t key_len, uint32_t inner[8], uint32_t outer[8]);

// out = SHA-256 from the outer state over the inner digest in progress; the
// inner state is used up (wiped), and out, which holds the inner digest on
// the way, must not overlap it.
void hmac_finish(auth_sha256_t* inner, const uint32_t outer[8], uint8_t out[AUTH_SHA256_SIZE]);

// Clears n bytes at p so that the compiler cannot drop the stores.
void wipe(void* p, size_t n);

}  // namespace mparse_detail

#endif  // MPARSE_AUTH_HMAC_DETAIL_H
