// SHA-256 and HMAC-SHA256 on the board, as the board's build compiles them
// (on the Cortex-M0 the compression is the Thumb-1 assembly): the FIPS 180-4
// and RFC 4231 vectors, then the compression against the portable C form on
// random states and blocks at every alignment, and whole messages of every
// length 0..300 against a reference driver over the C form. On the Cortex-M0
// also: the assembly leaves no word of its schedule or working state in the
// stack it used. Runs under QEMU through semihosting; prints a tally and
// exits 1 on any mismatch.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board_tally.h"
#include "sha256_compress.h"

#include "mparse/auth.h"

namespace {

board::Tally tally;

void expect(bool ok, const char* what, unsigned detail) { tally.expect(ok, what, detail); }

// A small linear congruential generator: the same inputs on every run.
std::uint32_t next_random(std::uint32_t* state)
{
    *state = *state * 1664525U + 1013904223U;
    return *state ^ (*state >> 15);
}

void fill_random(std::uint8_t* p, std::size_t n, std::uint32_t* state)
{
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<std::uint8_t>(next_random(state) >> 24);
    }
}

bool equals_hex(const std::uint8_t* got, const char* hex)
{
    for (std::size_t i = 0; hex[2 * i] != '\0'; ++i) {
        unsigned byte = 0;
        if (std::sscanf(hex + 2 * i, "%2x", &byte) != 1 || got[i] != byte) {
            return false;
        }
    }
    return true;
}

void store_be32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}

// The compression the library uses on this target.
void library_compress(std::uint32_t h[8], const std::uint8_t* block)
{
#if MPARSE_SHA256_THUMB1
    mparse_sha256_compress_thumb1(h, block, mparse_detail::sha256_k);
#else
    mparse_detail::sha256_compress_portable(h, block);
#endif
}

// The reference: FIPS 180-4's padding written out plainly over the C form.
void reference_sha256(const std::uint8_t* m, std::size_t n, std::uint8_t out[32])
{
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::size_t done = 0;
    for (; n - done >= 64; done += 64) {
        mparse_detail::sha256_compress_portable(h, m + done);
    }
    std::uint8_t last[128] = {};
    const std::size_t rest = n - done;
    std::memcpy(last, m + done, rest);
    last[rest] = 0x80;
    const std::size_t padded = rest + 9 <= 64 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8U;
    store_be32(last + padded - 8, static_cast<std::uint32_t>(bits >> 32));
    store_be32(last + padded - 4, static_cast<std::uint32_t>(bits));
    for (std::size_t at = 0; at < padded; at += 64) {
        mparse_detail::sha256_compress_portable(h, last + at);
    }
    for (int i = 0; i < 8; ++i) {
        store_be32(out + 4 * i, h[i]);
    }
}

void sha256_in_pieces(const std::uint8_t* m, std::size_t n, std::size_t piece, std::uint8_t out[32])
{
    auth_sha256_t c;
    auth_sha256_init(&c);
    for (std::size_t at = 0; at < n; at += piece) {
        auth_sha256_update(&c, m + at, n - at < piece ? n - at : piece);
    }
    auth_sha256_final(&c, out);
}

void fips_vectors()
{
    struct Case {
        const char* message;
        const char* digest;
    };
    static const Case kCases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    std::uint8_t out[32];
    unsigned index = 0;
    for (const Case& c : kCases) {
        sha256_in_pieces(reinterpret_cast<const std::uint8_t*>(c.message), std::strlen(c.message),
                         64, out);
        expect(equals_hex(out, c.digest), "FIPS 180-4 example", index++);
    }
    // One million 'a', in pieces of 997 bytes from an odd address: most
    // blocks reach the compression straight from the caller, unaligned.
    static std::uint8_t piece[998];
    std::memset(piece, 'a', sizeof piece);
    auth_sha256_t c;
    auth_sha256_init(&c);
    for (std::size_t left = 1000000; left > 0;) {
        const std::size_t n = left < 997 ? left : 997;
        auth_sha256_update(&c, piece + 1, n);
        left -= n;
    }
    auth_sha256_final(&c, out);
    expect(equals_hex(out, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"),
           "one million 'a'", 0);
}

void rfc4231_vectors()
{
    struct Case {
        std::uint8_t key_byte;  // 0: the key is 0x01..0x19 (case 4)
        std::size_t key_len;
        const char* data;  // nullptr: 50 bytes of data_byte
        std::uint8_t data_byte;
        const char* mac;  // hex, truncated in case 5
    };
    static const Case kCases[] = {
        {0x0b, 20, "Hi There", 0,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {0, 0, "what do ya want for nothing?", 0,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {0xaa, 20, nullptr, 0xdd,
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {0, 25, nullptr, 0xcd, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {0x0c, 20, "Test With Truncation", 0, "a3b6167473100ee06e0c796c2955552b"},
        {0xaa, 131, "Test Using Larger Than Block-Size Key - Hash Key First", 0,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {0xaa, 131,
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         0, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    unsigned index = 1;
    for (const Case& c : kCases) {
        std::uint8_t key[131];
        std::size_t key_len = c.key_len;
        if (c.key_byte != 0) {
            std::memset(key, c.key_byte, key_len);
        } else if (key_len == 25) {
            for (std::size_t i = 0; i < 25; ++i) {
                key[i] = static_cast<std::uint8_t>(i + 1);
            }
        } else {
            key_len = 4;
            std::memcpy(key, "Jefe", 4);
        }
        std::uint8_t data[160];
        std::size_t data_len = 50;
        if (c.data != nullptr) {
            data_len = std::strlen(c.data);
            std::memcpy(data, c.data, data_len);
        } else {
            std::memset(data, c.data_byte, data_len);
        }
        std::uint8_t out[32];
        auth_hmac_sha256(key, key_len, data, data_len, out);
        expect(equals_hex(out, c.mac), "RFC 4231 test case", index++);
    }
}

// Random states and blocks at each of the four alignments, and the blocks of
// all zero and all one bits.
void compression_against_c(std::uint32_t* state)
{
    static std::uint8_t buffer[64 + 3];
    for (unsigned round = 0; round < 400; ++round) {
        std::uint8_t* block = buffer + (round & 3U);
        if (round == 0 || round == 1) {
            std::memset(block, round == 0 ? 0x00 : 0xFF, 64);
        } else {
            fill_random(block, 64, state);
        }
        std::uint32_t reference[8];
        std::uint32_t got[8];
        for (int i = 0; i < 8; ++i) {
            reference[i] = got[i] = next_random(state);
        }
        mparse_detail::sha256_compress_portable(reference, block);
        library_compress(got, block);
        expect(std::memcmp(reference, got, sizeof got) == 0, "compression equals the C form",
               round);
    }
}

// Every length 0..300 at a rotating alignment, fed whole, in random pieces,
// and byte by byte, against the reference driver.
void messages_against_c(std::uint32_t* state)
{
    static std::uint8_t buffer[300 + 3];
    for (unsigned len = 0; len <= 300; ++len) {
        std::uint8_t* m = buffer + (len % 4);
        fill_random(m, len, state);
        std::uint8_t expected[32];
        reference_sha256(m, len, expected);
        std::uint8_t got[32];
        sha256_in_pieces(m, len, len + 1, got);
        expect(std::memcmp(expected, got, 32) == 0, "whole message", len);
        sha256_in_pieces(m, len, 1 + next_random(state) % 97, got);
        expect(std::memcmp(expected, got, 32) == 0, "message in pieces", len);
        sha256_in_pieces(m, len, 1, got);
        expect(std::memcmp(expected, got, 32) == 0, "message byte by byte", len);
    }
}

#if MPARSE_SHA256_THUMB1
std::uint32_t rotr(std::uint32_t x, unsigned n) { return (x >> n) | (x << (32U - n)); }

// W_48..W_63 of a block, the schedule words left at the end.
void last_schedule_words(const std::uint8_t* block, std::uint32_t out[16])
{
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
        w[t] = mparse_detail::sha256_load_be32(block + 4 * t);
    }
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::memcpy(out, w + 48, 16 * sizeof w[0]);
}

// Whether any of the n words at secrets is in the 512 bytes below sp: the
// stack the compression just returned from. Reads dead stack on purpose; no
// call may run between the compression and this scan.
__attribute__((noinline)) bool stack_holds(const std::uint32_t* secrets, int n)
{
    std::uintptr_t sp = 0;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    const auto* below = reinterpret_cast<const volatile std::uint32_t*>(sp - 512);
    for (int i = 0; i < 128; ++i) {
        for (int k = 0; k < n; ++k) {
            if (below[i] == secrets[k]) {
                return true;
            }
        }
    }
    return false;
}

// Zeroes the 1 KiB of stack below the caller's frame, where the helpers
// before the compression left their copies of the schedule.
__attribute__((noinline)) void scrub_stack()
{
    volatile std::uint8_t below[1024];
    for (auto& b : below) {
        b = 0;
    }
}

void wipes_its_stack(std::uint32_t* state)
{
    static std::uint8_t block[64];
    fill_random(block, sizeof block, state);
    std::uint32_t h[8];
    std::uint32_t before[8];
    for (int i = 0; i < 8; ++i) {
        before[i] = h[i] = next_random(state);
    }
    // The final working variables a..h are h after minus h before; with the
    // last 16 schedule words they are what the stack must not keep.
    std::uint32_t secrets[24];
    last_schedule_words(block, secrets);
    scrub_stack();
    mparse_sha256_compress_thumb1(h, block, mparse_detail::sha256_k);
    const bool kept = stack_holds(secrets, 16);
    for (int i = 0; i < 8; ++i) {
        secrets[16 + i] = h[i] - before[i];
    }
    expect(!kept && !stack_holds(secrets + 16, 8), "no schedule or state word left on the stack",
           0);
}
#endif

}  // namespace

int main()
{
    std::uint32_t state = 20270101U;
    fips_vectors();
    rfc4231_vectors();
    compression_against_c(&state);
    messages_against_c(&state);
#if MPARSE_SHA256_THUMB1
    wipes_its_stack(&state);
#endif
    return tally.finish(MPARSE_SHA256_THUMB1
                            ? "sha256 on the board (Thumb-1 assembly against the C form)"
                            : "sha256 on the board (the C form)");
}
