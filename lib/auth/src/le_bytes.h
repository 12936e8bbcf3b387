// Little-endian fields of n bytes at any alignment, for the frames and the
// record images auth.cpp and record.cpp read and write.
#ifndef MPARSE_AUTH_LE_BYTES_H
#define MPARSE_AUTH_LE_BYTES_H

#include <stddef.h>
#include <stdint.h>

namespace mparse_detail {

inline void put_le(uint8_t* p, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline uint64_t get_le(const uint8_t* p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = n; i > 0; --i) {
        v = (v << 8) | p[i - 1];
    }
    return v;
}

inline uint32_t get_le32(const uint8_t* p) { return static_cast<uint32_t>(get_le(p, 4)); }

}  // namespace mparse_detail

#endif  // MPARSE_AUTH_LE_BYTES_H
