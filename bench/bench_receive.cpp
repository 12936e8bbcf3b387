// The frame builder, the verifier, the notification builder, both extractors
// against their floor, and the whole receive path.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_inputs.h"

#include "mparse/protocol.h"
#include "mparse/urc.h"

namespace {

// Frame lengths 10, 74 and 300; the payload is 10 bytes shorter.
void frame_sizes(benchmark::internal::Benchmark* b) { b->Arg(10)->Arg(74)->Arg(300); }

void BM_protocol_verify(benchmark::State& state)
{
    const auto len = static_cast<std::size_t>(state.range(0));
    const auto frames = bench::valid_frames(len);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            protocol_verify(frames[i].data(), static_cast<std::uint16_t>(len)));
        i = (i + 1) & bench::kIndexMask;
    }
    bench::count_bytes(state, len);
}
BENCHMARK(BM_protocol_verify)->Apply(frame_sizes);

void BM_build_frame(benchmark::State& state)
{
    const auto len = static_cast<std::size_t>(state.range(0));
    const auto payloads = bench::random_blocks(len - PROTOCOL_MIN_FRAME_LEN);
    std::uint8_t out[PROTOCOL_MAX_FRAME_LEN];
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(build_frame(
            0x03, 0x80, payloads[i].data(), static_cast<std::uint16_t>(len - 10), out, sizeof out));
        benchmark::ClobberMemory();
        i = (i + 1) & bench::kIndexMask;
    }
    bench::count_bytes(state, len);
}
BENCHMARK(BM_build_frame)->Apply(frame_sizes);

void BM_build_urc(benchmark::State& state)
{
    const auto len = static_cast<std::size_t>(state.range(0));
    const auto frames = bench::valid_frames(len);
    char out[512];
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            build_urc(bench::kTopic, frames[i].data(), static_cast<int>(len), out, sizeof out));
        benchmark::ClobberMemory();
        i = (i + 1) & bench::kIndexMask;
    }
    bench::count_bytes(state, len + 54);
}
BENCHMARK(BM_build_urc)->Apply(frame_sizes);

// Notification lengths: 64, 128 and 354 hold frames of 10, 74 and 300 bytes
// right after the tag; from 512 to 4096 a 300-byte frame follows other text.
std::vector<bench::Notification> notifications_of(std::size_t total)
{
    const std::size_t frame_len = total >= 354 ? 300 : total - 54;
    return bench::notifications(frame_len, total - 54 - frame_len);
}

void notification_sizes(benchmark::internal::Benchmark* b)
{
    for (int n : {64, 128, 354, 512, 1024, 2048, 4096}) {
        b->Arg(n);
    }
}

template <typename Extract>
void run_extract(benchmark::State& state, Extract extract)
{
    const auto total = static_cast<std::size_t>(state.range(0));
    const auto notes = notifications_of(total);
    std::uint8_t out[4096];
    // Escape out, so that the copies into it cannot be dropped as dead stores.
    std::uint8_t* sink = out;
    benchmark::DoNotOptimize(sink);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(extract(notes[i], out));
        benchmark::ClobberMemory();
        i = (i + 1) & bench::kIndexMask;
    }
    bench::count_bytes(state, total);
}

void BM_new_parse(benchmark::State& state)
{
    run_extract(state, [](const bench::Notification& n, std::uint8_t* out) {
        int out_len = 0;
        char topic[128];
        return new_parse(n.text.c_str(), n.len, out, &out_len, topic, sizeof topic) + out_len;
    });
}
BENCHMARK(BM_new_parse)->Apply(notification_sizes);

void BM_old_parse(benchmark::State& state)
{
    run_extract(state, [](const bench::Notification& n, std::uint8_t* out) {
        int out_len = 0;
        return old_parse(n.text.c_str(), n.len, out, 4096, &out_len) + out_len;
    });
}
BENCHMARK(BM_old_parse)->Apply(notification_sizes);

// What any extractor must do at the least: find the tag, then copy the frame
// from where it lies after the tag. The copy's address depends on the search,
// as in a real extractor, so the two cannot overlap across iterations.
void BM_extract_floor(benchmark::State& state)
{
    run_extract(state, [](const bench::Notification& n, std::uint8_t* out) {
        const char* tag = std::strstr(n.text.c_str(), "+QMTRECV:");
        std::memcpy(out, tag + n.frame_from_tag, n.frame_len);
        return static_cast<int>(n.frame_len);
    });
}
BENCHMARK(BM_extract_floor)->Apply(notification_sizes);

// new_parse + protocol_verify: what the device does with one notification.
bool receive(const bench::Notification& note, std::uint8_t* out)
{
    int out_len = 0;
    char topic[128];
    return new_parse(note.text.c_str(), note.len, out, &out_len, topic, sizeof topic) == 0 &&
           protocol_verify(out, static_cast<std::uint16_t>(out_len));
}

std::uint16_t crc_of_frame(const bench::Notification& note)
{
    const auto* frame = reinterpret_cast<const std::uint8_t*>(note.text.data()) + note.frame_at;
    return protocol_crc16(frame, PROTOCOL_MAX_FRAME_LEN - 2);
}

// The receive path on the 354-byte notification of a 300-byte frame.
void BM_receive_path(benchmark::State& state)
{
    const auto notes = notifications_of(354);
    std::uint8_t out[PROTOCOL_MAX_FRAME_LEN];
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(receive(notes[i], out));
        i = (i + 1) & bench::kIndexMask;
    }
    bench::count_bytes(state, 354);
}
BENCHMARK(BM_receive_path)->Arg(354);

// The ratio of the receive path to the CRC alone, timed call by call in turns
// on the same notification, so that the machine's drift in speed between two
// separate benchmarks does not enter it. Reported as the counter
// receive_over_crc; the clock reads add the same few ns to both sides.
void BM_receive_path_paired(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    const auto notes = notifications_of(354);
    std::uint8_t out[PROTOCOL_MAX_FRAME_LEN];
    clock::duration path{};
    clock::duration crc{};
    std::size_t i = 0;
    for (auto _ : state) {
        // Alternate which goes first, so that neither always finds the other's
        // data in the cache.
        const bool path_first = (i & 1U) == 0;
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(path_first ? receive(notes[i], out) : crc_of_frame(notes[i]) != 0);
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(path_first ? crc_of_frame(notes[i]) != 0 : receive(notes[i], out));
        const auto t2 = clock::now();
        path += path_first ? t1 - t0 : t2 - t1;
        crc += path_first ? t2 - t1 : t1 - t0;
        i = (i + 1) & bench::kIndexMask;
    }
    state.counters["receive_over_crc"] =
        static_cast<double>(path.count()) / static_cast<double>(crc.count());
}
BENCHMARK(BM_receive_path_paired)->Arg(354);

// The CRC alone over the same frames, where they lie in the same notifications:
// the receive path's own yardstick.
void BM_receive_path_crc_only(benchmark::State& state)
{
    const auto notes = notifications_of(354);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto* frame =
            reinterpret_cast<const std::uint8_t*>(notes[i].text.data()) + notes[i].frame_at;
        benchmark::DoNotOptimize(protocol_crc16(frame, PROTOCOL_MAX_FRAME_LEN - 2));
        i = (i + 1) & bench::kIndexMask;
    }
    bench::count_bytes(state, 354);
}
BENCHMARK(BM_receive_path_crc_only)->Arg(354);

}  // namespace
