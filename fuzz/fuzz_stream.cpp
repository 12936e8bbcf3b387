// Stream assembler: the same bytes fed in random chunks, one at a time, and
// through the per-byte entry must give the events of the reference model of
// the rules in the setting the input chooses; every MESSAGE's view must equal
// urc_parse_recv on its text; a MESSAGE that holds one frame must come back
// from new_parse; and the assembler's buffer must stay inside its fences.
// (The fuzz build compiles the assembler's invariant checks in, with the
// check of every byte urc_stream_put stores alone.)
//   input: [setting][size][chunking seed] stream bytes...
//   setting % 4: 0 urc_stream_init with a buffer of 2 + 3 * size bytes;
//   1, 2, 3: urc_stream_init_form with URC_FORM_PLAIN, _LENGTH, _EITHER, the
//   longest topic size, and a buffer of URC_STREAM_BUF_SIZE(size) plus
//   setting / 4 bytes; for _LENGTH and _EITHER with setting 128 or more,
//   urc_stream_init_bounded instead, the chunking seed its max_payload, and a
//   buffer of the smallest it takes plus setting / 4 % 32 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "stream_model.h"
#include "test_support.h"

#include "mparse/protocol.h"
#include "mparse/stream.h"
#include "mparse/urc.h"

namespace {

constexpr std::size_t kFence = 32;

struct Record {
    urc_event_kind_t kind;
    std::string text;
    std::int32_t len;
    std::ptrdiff_t topic_at;
    std::int32_t topic_len;
    std::ptrdiff_t payload_at;
    std::int32_t payload_len;
    std::int32_t length_field;

    bool operator==(const Record& o) const
    {
        return kind == o.kind && text == o.text && len == o.len && topic_at == o.topic_at &&
               topic_len == o.topic_len && payload_at == o.payload_at &&
               payload_len == o.payload_len && length_field == o.length_field;
    }
};

Record record(const urc_event_t& e)
{
    Record r{e.kind, "", e.len, 0, 0, 0, 0, 0};
    if (e.kind == URC_EVENT_DROPPED) {
        FUZZ_CHECK(e.text == nullptr && e.len > 0);
        return r;
    }
    FUZZ_CHECK(e.text != nullptr && e.len > 0 && e.text[e.len] == '\0');
    FUZZ_CHECK(e.kind != URC_EVENT_PROMPT || std::strcmp(e.text, "> ") == 0);
    r.text.assign(e.text, static_cast<std::size_t>(e.len));
    if (e.kind == URC_EVENT_MESSAGE) {
        r.topic_at = e.message.topic - e.text;
        r.topic_len = e.message.topic_len;
        r.payload_at = reinterpret_cast<const char*>(e.message.payload) - e.text;
        r.payload_len = e.message.payload_len;
        r.length_field = e.message.length_field;
    }
    return r;
}

// The view of a MESSAGE, recomputed from a copy of its text with nothing after it.
void check_view(const Record& r)
{
    std::vector<char> exact(r.text.begin(), r.text.end());
    exact.shrink_to_fit();
    urc_recv_t view{};
    FUZZ_CHECK(urc_parse_recv(exact.data(), r.len, &view) == 0);
    FUZZ_CHECK(view.topic - exact.data() == r.topic_at && view.topic_len == r.topic_len);
    FUZZ_CHECK(reinterpret_cast<const char*>(view.payload) - exact.data() == r.payload_at);
    FUZZ_CHECK(view.payload_len == r.payload_len && view.length_field == r.length_field);
}

// Without a length field, a payload that is one frame of 10..300 bytes whose
// LEN equals the payload length comes back whole from new_parse.
void check_length_driven_reader(const Record& r)
{
    const auto* payload = reinterpret_cast<const std::uint8_t*>(r.text.data() + r.payload_at);
    if (r.length_field >= 0 || r.payload_len < PROTOCOL_MIN_FRAME_LEN ||
        r.payload_len > PROTOCOL_MAX_FRAME_LEN || protocol_get_le16(payload) != PROTOCOL_HEAD ||
        protocol_get_le16(payload + 3) != r.payload_len) {
        return;
    }
    std::uint8_t out[PROTOCOL_MAX_FRAME_LEN];
    int out_len = 0;
    std::vector<char> topic(static_cast<std::size_t>(r.topic_len) + 1);
    FUZZ_CHECK(new_parse(r.text.c_str(), r.len, out, &out_len, topic.data(),
                         static_cast<int>(topic.size())) == 0);
    FUZZ_CHECK(out_len == r.payload_len &&
               std::memcmp(out, payload, static_cast<std::size_t>(r.payload_len)) == 0);
    FUZZ_CHECK(std::memcmp(topic.data(), r.text.data() + r.topic_at, topic.size() - 1) == 0);
}

// Feeds the stream in chunks from next_chunk (each in a heap block of its exact
// size) and returns the events.
// How the input prepares the assembler.
struct Setup {
    int buf_size;
    stream_model::Setting setting;
};

void prepare(urc_stream_t* s, std::vector<std::uint8_t>* storage, const Setup& setup)
{
    char* buf = reinterpret_cast<char*>(storage->data() + kFence);
    const stream_model::Setting& t = setup.setting;
    int r = 0;
    if (t.max_topic_len < 0) {
        r = urc_stream_init(s, buf, setup.buf_size);
    } else if (t.max_payload >= 0) {
        r = urc_stream_init_bounded(s, buf, setup.buf_size, t.form, t.max_topic_len, t.max_payload);
    } else {
        r = urc_stream_init_form(s, buf, setup.buf_size, t.form, t.max_topic_len);
    }
    FUZZ_CHECK(r == 0);
}

template <typename ChunkSizes>
std::vector<Record> assemble(const std::uint8_t* data, std::size_t size, const Setup& setup,
                             ChunkSizes next_chunk)
{
    std::vector<std::uint8_t> storage(static_cast<std::size_t>(setup.buf_size) + 2 * kFence,
                                      kCanary);
    urc_stream_t s{};
    prepare(&s, &storage, setup);
    std::vector<Record> events;
    std::size_t at = 0;
    while (at < size) {
        std::size_t n = next_chunk();
        n = n < size - at ? n : size - at;
        const std::vector<std::uint8_t> chunk(data + at, data + at + n);
        at += n;
        const std::uint8_t* p = chunk.data();
        auto left = static_cast<std::int32_t>(n);
        urc_event_t e{};
        std::int32_t before = left;
        while (urc_stream_next(&s, &p, &left, &e) != 0) {
            FUZZ_CHECK(e.kind != URC_EVENT_NONE && left >= 0 && left <= before);
            before = left;
            events.push_back(record(e));
        }
        FUZZ_CHECK(left == 0 && e.kind == URC_EVENT_NONE);  // used up, nothing refused
    }
    for (std::size_t i = 0; i < kFence; ++i) {
        FUZZ_CHECK(storage[i] == kCanary && storage[storage.size() - 1 - i] == kCanary);
    }
    return events;
}

// The stream one byte at a time through urc_stream_put, held events handed out
// after each.
std::vector<Record> put_each(const std::uint8_t* data, std::size_t size, const Setup& setup)
{
    std::vector<std::uint8_t> storage(static_cast<std::size_t>(setup.buf_size) + 2 * kFence,
                                      kCanary);
    urc_stream_t s{};
    prepare(&s, &storage, setup);
    std::vector<Record> events;
    for (std::size_t i = 0; i < size; ++i) {
        urc_event_t e{};
        if (urc_stream_put(&s, data[i], &e) == URC_EVENT_NONE) {
            continue;
        }
        const std::uint8_t* none = nullptr;
        std::int32_t zero = 0;
        do {
            events.push_back(record(e));
        } while (urc_stream_next(&s, &none, &zero, &e) != 0);
        FUZZ_CHECK(none == nullptr && zero == 0);
    }
    for (std::size_t i = 0; i < kFence; ++i) {
        FUZZ_CHECK(storage[i] == kCanary && storage[storage.size() - 1 - i] == kCanary);
    }
    return events;
}

// The assembler's event against the model's.
bool same(const Record& r, const stream_model::Event& m)
{
    if (r.kind != m.kind || r.len != m.len || r.text != m.text) {
        return false;
    }
    if (r.kind != URC_EVENT_MESSAGE) {
        return true;
    }
    return r.text.compare(static_cast<std::size_t>(r.topic_at),
                          static_cast<std::size_t>(r.topic_len), m.topic) == 0 &&
           r.text.compare(static_cast<std::size_t>(r.payload_at),
                          static_cast<std::size_t>(r.payload_len), m.payload) == 0 &&
           r.length_field == m.length_field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    static const urc_form_t kForms[] = {URC_FORM_EITHER, URC_FORM_PLAIN, URC_FORM_LENGTH,
                                        URC_FORM_EITHER};
    Setup setup{2 + data[1] * 3, {}};
    if (data[0] % 4 != 0) {
        setup.setting = {kForms[data[0] % 4], data[1]};
        setup.buf_size = URC_STREAM_BUF_SIZE(data[1]) + data[0] / 4;
        if (data[0] >= 128 && data[0] % 4 != 1) {
            setup.setting.max_payload = data[2];
            const int smallest = URC_STREAM_BUF_SIZE_BOUNDED(data[1], data[2]);
            const int frames = data[0] % 4 == 3 ? URC_STREAM_BUF_SIZE(data[1]) : 0;
            setup.buf_size = (smallest > frames ? smallest : frames) + data[0] / 4 % 32;
        }
    }
    std::uint32_t seed = data[2] + 1u;
    data += 3;
    size -= 3;

    const std::vector<Record> whole = assemble(data, size, setup, [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::size_t>(1 + (seed >> 16) % 97);
    });
    const std::vector<Record> bytewise = assemble(data, size, setup, [] { return 1; });
    FUZZ_CHECK(whole == bytewise);
    FUZZ_CHECK(put_each(data, size, setup) == whole);
    const std::vector<stream_model::Event> expected = stream_model::events(
        std::string(reinterpret_cast<const char*>(data), size), setup.buf_size, setup.setting);
    FUZZ_CHECK(expected.size() == whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        FUZZ_CHECK(same(whole[i], expected[i]));
    }
    for (const Record& r : whole) {
        if (r.kind == URC_EVENT_MESSAGE) {
            check_view(r);
            check_length_driven_reader(r);
        }
    }
    return 0;
}
