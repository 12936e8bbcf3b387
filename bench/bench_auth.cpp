// SHA-256 against OpenSSL's (which uses the CPU's SHA instructions where it
// has them), and auth_open on a 300-byte command.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <openssl/evp.h>
#include <vector>

#include "mparse/auth.h"

namespace {

// Fills n bytes with a fixed pattern, byte i being i * 131 + 7 modulo 256: 7, 138, 13 and so on.
// As 131 is odd, 256 consecutive bytes hold every value once before the pattern repeats.
std::vector<std::uint8_t> input(std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(i * 131U + 7U);
    }
    return v;
}

void BM_sha256_mparse(benchmark::State& state)
{
    const auto msg = input(static_cast<std::size_t>(state.range(0)));
    std::uint8_t out[AUTH_SHA256_SIZE];
    for (auto _ : state) {
        auth_sha256_t c;
        auth_sha256_init(&c);
        auth_sha256_update(&c, msg.data(), msg.size());
        auth_sha256_final(&c, out);
        // Marks the digest as used, so that the optimizer cannot drop the hashing as dead work.
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_sha256_mparse)->Arg(64)->Arg(320)->Arg(4096);

void BM_sha256_openssl(benchmark::State& state)
{
    const auto msg = input(static_cast<std::size_t>(state.range(0)));
    std::uint8_t out[EVP_MAX_MD_SIZE];
    unsigned out_len = 0;
    for (auto _ : state) {
        // The one-shot call covers setup, hashing and finalization, matching the three calls timed
        // in BM_sha256_mparse.
        EVP_Digest(msg.data(), msg.size(), out, &out_len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_sha256_openssl)->Arg(64)->Arg(320)->Arg(4096);

// A test key, named as such.
const std::uint8_t kTestKey[] = "TEST KEY ONLY - benchmark, not for devices";

void BM_auth_open_300(benchmark::State& state)
{
    auth_key_t key;
    // The - 1 leaves out the literal's terminating NUL; the remaining 42 bytes lie within the
    // accepted 16..64.
    if (auth_key_init(&key, kTestKey, sizeof kTestKey - 1) != 0) {
        state.SkipWithError("the test key was refused");
        return;
    }
    const auto body = input(AUTH_MAX_BODY);
    std::uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
    const char topic[] = "agri/valve/7/cmd";
    // The largest body, 278 bytes, plus 12 for counter and tag and 10 of framing fills the
    // 300-byte buffer exactly.
    const int n = auth_seal(&key, topic, sizeof topic - 1, 1, 2, 1, body.data(), AUTH_MAX_BODY,
                            frame, sizeof frame);
    for (auto _ : state) {
        auth_replay_t replay;
        // The window must start afresh in each iteration: the frame carries counter 1, which is
        // fresh only once, so a reused window would measure the AUTH_REPLAY result from the second
        // pass on.
        auth_replay_init(&replay, 0);
        const std::uint8_t* b = nullptr;
        std::int32_t b_len = 0;
        benchmark::DoNotOptimize(
            auth_open(&key, topic, sizeof topic - 1, frame, n, &replay, &b, &b_len));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
    auth_key_wipe(&key);
}
BENCHMARK(BM_auth_open_300);

}  // namespace
