// Input sets for the benchmarks. Every benchmark cycles through many distinct
// random inputs: one fixed buffer would let the branch predictor learn its bits
// and flatter any data-dependent code several-fold.
#ifndef MPARSE_BENCH_BENCH_INPUTS_H
#define MPARSE_BENCH_BENCH_INPUTS_H

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mparse/protocol.h"
#include "mparse/urc.h"

namespace bench {

constexpr std::size_t kInputCount = 512;  // a power of two: the index wraps with a mask
constexpr std::size_t kIndexMask = kInputCount - 1;
constexpr char kTopic[] = "agri/valve/123456789012345/cmd/down";

// Reports per_call bytes for every iteration, for Google Benchmark's bytes/s.
inline void count_bytes(benchmark::State& state, std::size_t per_call)
{
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(per_call));
}

inline std::mt19937& rng()
{
    // Same inputs every run.
    static std::mt19937 engine(12345U);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    return engine;
}

inline std::uint8_t random_byte_without_quote()
{
    std::uniform_int_distribution<int> dist(0, 255);
    auto b = static_cast<std::uint8_t>(dist(rng()));
    return b == 0x22 ? 0x23 : b;
}

// kInputCount random byte strings of one length.
inline std::vector<std::vector<std::uint8_t>> random_blocks(std::size_t len)
{
    std::uniform_int_distribution<int> dist(0, 255);
    std::vector<std::vector<std::uint8_t>> blocks(kInputCount, std::vector<std::uint8_t>(len));
    for (auto& block : blocks) {
        std::generate(block.begin(), block.end(),
                      [&] { return static_cast<std::uint8_t>(dist(rng())); });
    }
    return blocks;
}

// A valid frame of frame_len bytes with no 0x22 anywhere, so that the
// quote-delimited reader does the same work as the length-driven one.
inline std::vector<std::uint8_t> quote_free_frame(std::size_t frame_len)
{
    std::vector<std::uint8_t> payload(frame_len - PROTOCOL_MIN_FRAME_LEN);
    std::vector<std::uint8_t> frame(frame_len);
    do {
        std::generate(payload.begin(), payload.end(), random_byte_without_quote);
        if (build_frame(random_byte_without_quote(), 0x80, payload.data(),
                        static_cast<std::uint16_t>(payload.size()), frame.data(),
                        frame.size()) != static_cast<int>(frame_len)) {
            std::abort();  // the inputs would measure a refusal
        }
    } while (std::memchr(frame.data(), '"', frame.size()) != nullptr);
    return frame;
}

inline std::vector<std::vector<std::uint8_t>> valid_frames(std::size_t frame_len)
{
    std::vector<std::vector<std::uint8_t>> frames;
    frames.reserve(kInputCount);
    for (std::size_t i = 0; i < kInputCount; ++i) {
        frames.push_back(quote_free_frame(frame_len));
    }
    return frames;
}

// One notification and where its frame lies in it.
struct Notification {
    std::string text;  // ends with the NUL build_urc writes
    int len;
    std::size_t frame_at;        // offset of the frame in text
    std::size_t frame_from_tag;  // distance from the tag to the frame
    std::size_t frame_len;
};

// Earlier modem output that is not a receive notification, to put before the tag.
inline std::string other_text(std::size_t len)
{
    static const std::string line = "\r\n+QIURC: \"pdpdeact\",1\r\n+CSQ: 23,99\r\nOK";
    std::string text;
    while (text.size() < len) {
        text += line;
    }
    text.resize(len);
    return text;
}

// Notifications of total length lead + 54 + frame_len: lead bytes of other
// text, then the demo topic's notification of a quote-free frame.
inline std::vector<Notification> notifications(std::size_t frame_len, std::size_t lead)
{
    std::vector<Notification> all;
    all.reserve(kInputCount);
    const std::string before = other_text(lead);
    for (std::size_t i = 0; i < kInputCount; ++i) {
        const std::vector<std::uint8_t> frame = quote_free_frame(frame_len);
        std::string buf(64 + frame_len, '\0');
        const int n = build_urc(kTopic, frame.data(), static_cast<int>(frame_len), buf.data(),
                                static_cast<int>(buf.size()));
        buf.resize(static_cast<std::size_t>(n) + 1);
        Notification note{before + buf, static_cast<int>(lead) + n, 0, 0, frame_len};
        note.frame_at = note.text.size() - 2 - frame_len;
        note.frame_from_tag = note.frame_at - lead;
        all.push_back(std::move(note));
    }
    return all;
}

}  // namespace bench

#endif  // MPARSE_BENCH_BENCH_INPUTS_H
