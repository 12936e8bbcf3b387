// HKDF-SHA256 (RFC 5869): a pseudorandom key extracted from the input keying
// material with the salt, then expanded block by block with the info.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "hmac_detail.h"

#include "mparse/auth.h"

namespace {

constexpr size_t kMaxBlocks = 255;

bool bad_range(const uint8_t* p, size_t n) { return p == nullptr && n > 0; }

}  // namespace

int auth_hkdf_sha256(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len,
                     const uint8_t* info, size_t info_len, uint8_t* out, size_t out_len)
{
    if (out == nullptr || out_len == 0 || out_len > kMaxBlocks * AUTH_SHA256_SIZE ||
        bad_range(salt, salt_len) || bad_range(ikm, ikm_len) || bad_range(info, info_len)) {
        return -1;
    }
    // Extract: PRK = HMAC(salt, IKM); an absent salt is HashLen zero bytes.
    static const uint8_t kZeroSalt[AUTH_SHA256_SIZE] = {};
    const uint8_t* s = salt_len > 0 ? salt : kZeroSalt;
    const size_t s_len = salt_len > 0 ? salt_len : sizeof kZeroSalt;
    uint8_t prk[AUTH_SHA256_SIZE];
    auth_hmac_sha256(s, s_len, ikm, ikm_len, prk);

    // Expand: T(i) = HMAC(PRK, T(i - 1) || info || i), T(0) empty.
    uint32_t inner[8];
    uint32_t outer[8];
    mparse_detail::hmac_states(prk, sizeof prk, inner, outer);
    uint8_t t[AUTH_SHA256_SIZE];
    size_t done = 0;
    for (uint8_t i = 1; done < out_len; ++i) {
        auth_sha256_t c;
        memcpy(c.h, inner, sizeof c.h);
        c.bytes = 64;  // the inner state has taken the key's block
        if (i > 1) {
            auth_sha256_update(&c, t, sizeof t);
        }
        auth_sha256_update(&c, info, info_len);
        auth_sha256_update(&c, &i, 1);
        mparse_detail::hmac_finish(&c, outer, t);
        mparse_detail::wipe(&c, sizeof c);
        const size_t n = out_len - done < sizeof t ? out_len - done : sizeof t;
        memcpy(out + done, t, n);
        done += n;
    }
    mparse_detail::wipe(t, sizeof t);
    mparse_detail::wipe(prk, sizeof prk);
    mparse_detail::wipe(inner, sizeof inner);
    mparse_detail::wipe(outer, sizeof outer);
    return 0;
}
