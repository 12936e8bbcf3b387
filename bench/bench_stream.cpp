// The stream assembler against a plain line splitter, and the whole receive
// path from UART bytes to a verified frame against the CRC alone.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "hostile_streams.h"

#include "mparse/protocol.h"
#include "mparse/stream.h"

namespace {

constexpr std::size_t kStreamNotifications = 64;

bool holds_lf(const std::vector<std::uint8_t>& frame)
{
    return std::memchr(frame.data(), '\n', frame.size()) != nullptr;
}

// Notifications of 300-byte frames, each ended with CR LF. The frames hold no
// LF and no quote, so the line splitter sees one line per notification too.
struct Stream {
    std::string bytes;
    std::vector<std::size_t> frame_at;
};

const Stream& stream_of_notifications()
{
    static const Stream stream = [] {
        Stream s;
        while (s.frame_at.size() < kStreamNotifications) {
            const std::vector<std::uint8_t> frame = bench::quote_free_frame(PROTOCOL_MAX_FRAME_LEN);
            if (holds_lf(frame)) {
                continue;
            }
            char buf[512];
            const int n = build_urc(bench::kTopic, frame.data(), static_cast<int>(frame.size()),
                                    buf, sizeof buf);
            s.frame_at.push_back(s.bytes.size() + static_cast<std::size_t>(n) - 1 - frame.size());
            s.bytes.append(buf, static_cast<std::size_t>(n));
            s.bytes += "\r\n";
        }
        return s;
    }();
    return stream;
}

const std::uint8_t* data_of(const Stream& s)
{
    return reinterpret_cast<const std::uint8_t*>(s.bytes.data());
}

// Feeds [p, p + n) in chunks of chunk bytes (0: all at once); verifies each
// frame when verify is set. Returns the MESSAGE count.
int count_message(const urc_event_t& e, bool verify)
{
    if (e.kind != URC_EVENT_MESSAGE) {
        return 0;
    }
    return !verify || protocol_verify(e.message.payload,
                                      static_cast<std::uint16_t>(e.message.payload_len))
               ? 1
               : 0;
}

int assemble(urc_stream_t* s, const std::uint8_t* p, std::size_t n, std::size_t chunk, bool verify)
{
    int messages = 0;
    const std::size_t step = chunk == 0 ? n : chunk;
    for (std::size_t at = 0; at < n; at += step) {
        const std::uint8_t* data = p + at;
        auto left = static_cast<std::int32_t>(step < n - at ? step : n - at);
        urc_event_t e;
        while (urc_stream_next(s, &data, &left, &e) != 0) {
            messages += count_message(e, verify);
        }
    }
    return messages;
}

// The same bytes one at a time through the per-byte entry.
int put_each(urc_stream_t* s, const std::uint8_t* p, std::size_t n, bool verify)
{
    int messages = 0;
    for (std::size_t i = 0; i < n; ++i) {
        urc_event_t e;
        if (urc_stream_put(s, p[i], &e) == URC_EVENT_NONE) {
            continue;
        }
        const std::uint8_t* none = nullptr;
        std::int32_t zero = 0;
        do {
            messages += count_message(e, verify);
        } while (urc_stream_next(s, &none, &zero, &e) != 0);
    }
    return messages;
}

// Arg: chunk size; 0 feeds the whole stream in one call.
void BM_stream_assemble(benchmark::State& state)
{
    const Stream& in = stream_of_notifications();
    char buf[512];
    urc_stream_t s;
    if (urc_stream_init(&s, buf, sizeof buf) != 0) {
        state.SkipWithError("urc_stream_init refused the buffer");
        return;
    }
    const auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(assemble(&s, data_of(in), in.bytes.size(), chunk, false));
    }
    bench::count_bytes(state, in.bytes.size());
}
BENCHMARK(BM_stream_assemble)->Arg(0)->Arg(64)->Arg(1);

void BM_stream_put(benchmark::State& state)
{
    const Stream& in = stream_of_notifications();
    char buf[512];
    urc_stream_t s;
    if (urc_stream_init(&s, buf, sizeof buf) != 0) {
        state.SkipWithError("urc_stream_init refused the buffer");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(put_each(&s, data_of(in), in.bytes.size(), false));
    }
    bench::count_bytes(state, in.bytes.size());
}
BENCHMARK(BM_stream_put);

// The settings the figures below compare.
enum Setting { kInit, kPlain, kLength };

// Prepares s in the setting, at the buffer's longest topic; false when refused.
bool prepare(urc_stream_t* s, char* buf, int32_t buf_size, int setting)
{
    if (setting == kInit) {
        return urc_stream_init(s, buf, buf_size) == 0;
    }
    return urc_stream_init_form(s, buf, buf_size,
                                setting == kPlain ? URC_FORM_PLAIN : URC_FORM_LENGTH,
                                buf_size - URC_STREAM_BUF_SIZE(0)) == 0;
}

// Bytes per second, and its inverse: the time per input byte.
void count_time_per_byte(benchmark::State& state, std::size_t per_call)
{
    bench::count_bytes(state, per_call);
    state.counters["time_per_byte"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(per_call),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The honest stream in 64-byte chunks, in a setting, at a buffer size; the
// length-field setting gets the same notifications with their length field.
// Args: setting, buffer size.
void BM_stream_honest(benchmark::State& state)
{
    static const std::string counted = [] {
        const Stream& plain = stream_of_notifications();
        std::string out;
        const std::size_t per = plain.bytes.size() / kStreamNotifications;
        const std::string head = std::string("+QMTRECV: 1,0,\"") + bench::kTopic + "\",\"";
        for (std::size_t i = 0; i < kStreamNotifications; ++i) {
            const std::string one = plain.bytes.substr(i * per, per);
            out += std::string("+QMTRECV: 1,0,\"") + bench::kTopic + "\"," +
                   std::to_string(PROTOCOL_MAX_FRAME_LEN) + "," + one.substr(head.size() - 1);
        }
        return out;
    }();
    const int setting = static_cast<int>(state.range(0));
    const std::string& bytes = setting == kLength ? counted : stream_of_notifications().bytes;
    std::vector<char> buf(static_cast<std::size_t>(state.range(1)));
    urc_stream_t s;
    if (!prepare(&s, buf.data(), static_cast<int32_t>(buf.size()), setting)) {
        state.SkipWithError("the setting refused the buffer");
        return;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int messages = 0;
    for (auto _ : state) {
        messages = assemble(&s, p, bytes.size(), 64, false);
        benchmark::DoNotOptimize(messages);
    }
    if (messages != static_cast<int>(kStreamNotifications)) {
        state.SkipWithError("a notification did not arrive");
    }
    count_time_per_byte(state, bytes.size());
}
BENCHMARK(BM_stream_honest)->ArgsProduct({{kInit, kPlain, kLength}, {400, 1024}});

// The hostile streams (tests/hostile_streams.h) in 64-byte chunks, against the
// honest one above. Args: family, setting, buffer size.
void BM_stream_hostile(benchmark::State& state)
{
    const int setting = static_cast<int>(state.range(1));
    std::vector<char> bytes(HOSTILE_STREAM_LEN);
    hostile_stream(static_cast<hostile_family_t>(state.range(0)), setting != kPlain ? 1 : 0,
                   setting == kLength ? 1 : 0, bytes.data(), HOSTILE_STREAM_LEN);
    std::vector<char> buf(static_cast<std::size_t>(state.range(2)));
    urc_stream_t s;
    if (!prepare(&s, buf.data(), static_cast<int32_t>(buf.size()), setting)) {
        state.SkipWithError("the setting refused the buffer");
        return;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(assemble(&s, p, bytes.size(), 64, false));
    }
    count_time_per_byte(state, bytes.size());
}
BENCHMARK(BM_stream_hostile)
    ->ArgsProduct({{HOSTILE_NESTED, HOSTILE_EMPTY_LINES, HOSTILE_ONE_BYTE_LINES,
                    HOSTILE_NESTED_TO_ONE_END},
                   {kInit, kPlain, kLength},
                   {400, 1024}});

// What most firmware does today, wrong for binary payloads: memchr for LF and
// memcpy each line into a buffer, over the same chunks.
void BM_stream_line_floor(benchmark::State& state)
{
    const Stream& in = stream_of_notifications();
    const std::uint8_t* p = data_of(in);
    const std::size_t n = in.bytes.size();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const std::size_t step = chunk == 0 ? n : chunk;
    char line[512];
    for (auto _ : state) {
        std::size_t held = 0;
        int lines = 0;
        for (std::size_t at = 0; at < n; at += step) {
            const std::uint8_t* c = p + at;
            std::size_t left = step < n - at ? step : n - at;
            while (left > 0) {
                const void* lf = std::memchr(c, '\n', left);
                const std::size_t run =
                    lf != nullptr
                        ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - c)
                        : left;
                const std::size_t kept = run < sizeof line - held ? run : sizeof line - held;
                std::memcpy(line + held, c, kept);
                held += kept;
                c += run;
                left -= run;
                if (lf != nullptr) {
                    line[held < sizeof line ? held : sizeof line - 1] = '\0';
                    benchmark::DoNotOptimize(line);
                    ++lines;
                    held = 0;
                    ++c;
                    --left;
                }
            }
        }
        benchmark::DoNotOptimize(lines);
    }
    bench::count_bytes(state, n);
}
BENCHMARK(BM_stream_line_floor)->Arg(0)->Arg(64)->Arg(1);

// The whole receive path (assemble in 64-byte chunks, view, verify) against the
// CRC alone over the same frames, timed notification by notification in turns
// so that the machine's speed drift does not enter the ratio. Counter
// stream_over_crc: time per byte of the path over time per byte of the CRC
// (both over the same notifications, so the byte counts cancel).
void BM_stream_receive_paired(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    const Stream& in = stream_of_notifications();
    const std::uint8_t* p = data_of(in);
    const std::size_t per = in.bytes.size() / kStreamNotifications;
    char buf[512];
    urc_stream_t s;
    if (urc_stream_init(&s, buf, sizeof buf) != 0) {
        state.SkipWithError("urc_stream_init refused the buffer");
        return;
    }
    clock::duration path{};
    clock::duration crc{};
    std::size_t i = 0;
    for (auto _ : state) {
        const std::uint8_t* note = p + i * per;
        const std::uint8_t* frame = p + in.frame_at[i];
        const bool path_first = (i & 1U) == 0;
        const auto t0 = clock::now();
        if (path_first) {
            benchmark::DoNotOptimize(assemble(&s, note, per, 64, true));
        } else {
            benchmark::DoNotOptimize(protocol_crc16(frame, PROTOCOL_MAX_FRAME_LEN - 2));
        }
        const auto t1 = clock::now();
        if (path_first) {
            benchmark::DoNotOptimize(protocol_crc16(frame, PROTOCOL_MAX_FRAME_LEN - 2));
        } else {
            benchmark::DoNotOptimize(assemble(&s, note, per, 64, true));
        }
        const auto t2 = clock::now();
        path += path_first ? t1 - t0 : t2 - t1;
        crc += path_first ? t2 - t1 : t1 - t0;
        i = (i + 1) % kStreamNotifications;
    }
    state.counters["stream_over_crc"] =
        static_cast<double>(path.count()) / static_cast<double>(crc.count());
    bench::count_bytes(state, per);
}
BENCHMARK(BM_stream_receive_paired);

}  // namespace
