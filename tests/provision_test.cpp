// The provisioning area: what provision_write lays out is what provision_read
// takes, byte for byte from the format; every damage is refused, none read
// past the area.
#include "mparse/provision.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "guarded_bytes.h"

#include "mparse/auth.h"
#include "mparse/protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Borrows s and leaves the terminating NUL out of the length. The characters must outlive the
// result, which the string literals used here do.
provision_text_t text(const char* s) { return {s, static_cast<std::int32_t>(std::strlen(s))}; }

// A complete set of values that provision_write accepts. Tests change one field of it, so a
// refusal can be put down to that field.
provision_t sample()
{
    // Value-initialised, so parts of the record that are not set below start as zero and the
    // written area is the same in each run.
    provision_t p{};
    p.device_id = text("dev-7");
    p.cmd_topic = text("agri/valve/7/cmd");
    p.ack_topic = text("agri/valve/7/ack");
    p.broker_host = text("10.0.0.2");
    p.broker_port = 1884;
    p.client_id = text("valve-7");
    auth_replay_init(&p.record.window, 0);
    p.record.key_version = 1;
    return p;
}

Bytes area_of(const provision_t& p)
{
    Bytes out(PROVISION_MAX_AREA);
    const std::int32_t n = provision_write(&p, out.data(), static_cast<std::int32_t>(out.size()));
    EXPECT_GT(n, 0);
    // On failure n is -1, which would turn into a huge size when converted; the caller gets an
    // empty area instead, next to the failed check above.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Reads the area flush against an inaccessible page: an over-read faults.
// The copy is gone on return: the result alone is for the caller.
provision_result_t read(const Bytes& area, provision_t* out, provision_kind_t* kind = nullptr)
{
    // The guarded copy ends exactly where the area ends, without slack that could hide a read one
    // byte too far.
    const GuardedBytes guarded(std::string(area.begin(), area.end()));
    return provision_read(guarded.bytes(), static_cast<std::int32_t>(area.size()), out, kind);
}

// One entry by the format: kind, len, value, CRC-16/MODBUS over the three.
Bytes entry(std::uint8_t kind, const Bytes& value)
{
    // Sized once and filled: g++ 12 -O3 warns falsely (-Warray-bounds) on an
    // insert after a short initializer list.
    Bytes e(value.size() + 4);
    e[0] = kind;
    // The length field is one byte, so value may have at most 255 bytes; a longer one would be cut
    // here without notice.
    e[1] = static_cast<std::uint8_t>(value.size());
    std::copy(value.begin(), value.end(), e.begin() + 2);
    // Kind and length take two bytes, so this is both the number of bytes under the CRC and the
    // offset where the CRC goes. For "dev-7" it is 7, and the entry has 9 bytes.
    const auto n = static_cast<std::uint16_t>(value.size() + 2);
    protocol_put_le16(e.data() + n, protocol_crc16(e.data(), n));
    return e;
}

// Takes the characters without the terminating NUL. It stops at the first NUL, so it cannot carry
// binary values.
Bytes of(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(Provision, TheAreaFromTheFormat)
{
    const provision_t p = sample();
    const Bytes area = area_of(p);
    std::uint8_t record[AUTH_RECORD_SIZE];
    // The record goes through the library's own encoder, so this test pins where it stands in the
    // area and not how its bytes are laid out.
    auth_record_encode(&p.record, record);
    Bytes want = of("MPV1");
    // The expected area is put together by entry() and not by provision_write, so an error shared
    // by writer and reader would still show. The port 1884 is 0x075C, stored low byte first as 5C
    // 07.
    for (const Bytes& e :
         {entry(1, of("dev-7")), entry(2, of("agri/valve/7/cmd")), entry(3, of("agri/valve/7/ack")),
          entry(4, of("10.0.0.2")), entry(5, {0x5C, 0x07}), entry(6, of("valve-7")),
          entry(7, Bytes(record, record + AUTH_RECORD_SIZE))}) {
        want.insert(want.end(), e.begin(), e.end());
    }
    // The end marker is a single zero byte, with neither a length nor a CRC behind it.
    want.push_back(0x00);
    EXPECT_EQ(area, want);

    provision_t got{};
    // Starts at a value other than PROVISION_END, so the check below proves that a successful read
    // sets it.
    provision_kind_t kind = PROVISION_CLIENT_ID;
    ASSERT_EQ(read(area, &got, &kind), PROVISION_OK);
    EXPECT_EQ(kind, PROVISION_END);
    // The values point into the area read: read this one in place.
    ASSERT_EQ(provision_read(area.data(), static_cast<std::int32_t>(area.size()), &got, nullptr),
              PROVISION_OK);
    EXPECT_EQ(std::string(got.cmd_topic.text, static_cast<std::size_t>(got.cmd_topic.len)),
              "agri/valve/7/cmd");
    EXPECT_EQ(std::string(got.client_id.text, static_cast<std::size_t>(got.client_id.len)),
              "valve-7");
    EXPECT_EQ(got.broker_port, 1884);
    EXPECT_EQ(got.record.key_version, 1);
    EXPECT_EQ(auth_replay_highest(&got.record.window), 0U);

    // Bytes after the end marker are not read; erased flash in its place is a
    // write that stopped before it.
    Bytes trailing = area;
    trailing.insert(trailing.end(), 40, 0xA5);
    EXPECT_EQ(read(trailing, &got), PROVISION_OK);
    Bytes erased_end = area;
    // An end byte that is still 0xFF must give PROVISION_BAD_CHECK, unlike an unknown kind in an
    // intact entry, which gives PROVISION_BAD_VALUE.
    erased_end.back() = 0xFF;
    erased_end.insert(erased_end.end(), 40, 0xFF);
    EXPECT_EQ(read(erased_end, &got), PROVISION_BAD_CHECK);
}

// Every prefix of the area and every single flipped bit is refused: a torn
// or damaged area is never half read.
TEST(Provision, TornOrDamagedAreasAreRefused)
{
    const Bytes area = area_of(sample());
    provision_t got{};
    for (std::size_t n = 0; n + 1 < area.size(); ++n) {
        const Bytes cut(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NE(read(cut, &got), PROVISION_OK) << "cut to " << n << " bytes";
        Bytes torn = cut;  // the rest of the flash still erased
        // Unlike the plain cut, this area is long enough; the reader has to notice the stop from
        // the 0xFF bytes themselves and not from running out of input.
        torn.resize(area.size() + 8, 0xFF);
        EXPECT_NE(read(torn, &got), PROVISION_OK) << "written up to " << n << " bytes";
    }
    for (std::size_t at = 0; at < area.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bad = area;
            // A CRC-16 detects a single wrong bit in the bytes it covers. A flip in a length byte
            // also moves the place where the CRC is looked for, and the leading MPV1 and the end
            // marker belong to no entry, so these positions test more than the CRC. Only
            // inequality is checked, as the cause depends on the position.
            bad[at] = static_cast<std::uint8_t>(bad[at] ^ (1U << bit));
            EXPECT_NE(read(bad, &got), PROVISION_OK) << "byte " << at << " bit " << bit;
        }
    }
    // An unwritten area has its own result, so a caller can tell a device that was never
    // provisioned from one with damaged data.
    EXPECT_EQ(read(Bytes(64, 0xFF), &got), PROVISION_NO_AREA) << "erased flash";
    EXPECT_EQ(provision_read(nullptr, 4, &got, nullptr), PROVISION_BAD_ARGUMENT);
    EXPECT_EQ(provision_read(area.data(), -1, &got, nullptr), PROVISION_BAD_ARGUMENT);
}

// Well-formed entries whose values break the rules, each with its cause and
// the kind at fault.
TEST(Provision, ValuesOutsideTheirRulesAreRefused)
{
    const provision_t good = sample();
    const Bytes area = area_of(good);
    // The area with its entry of kind k replaced (or, with add, one appended).
    const auto with = [&](std::uint8_t kind, const Bytes& value, bool add) {
        Bytes out = of("MPV1");
        // Entries start after the four bytes MPV1. The walk trusts the lengths in area, which
        // holds because area comes from provision_write and ends in a zero kind.
        std::size_t at = 4;
        bool replaced = false;
        while (area[at] != 0) {
            // An entry takes kind, length and two CRC bytes besides its value: "dev-7" needs 4 + 5
            // = 9 bytes, so the next entry starts at offset 13.
            const std::size_t n = 4U + area[at + 1];
            if (area[at] == kind && !add && !replaced) {
                // entry() computes a fresh CRC, so the value itself has to be refused and not a
                // broken checksum.
                const Bytes e = entry(kind, value);
                out.insert(out.end(), e.begin(), e.end());
                replaced = true;
            } else {
                out.insert(out.end(), area.begin() + static_cast<std::ptrdiff_t>(at),
                           area.begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            at += n;
        }
        // The extra entry comes after all the valid ones and before the end marker, so a repeated
        // kind meets a first one already read.
        if (add) {
            const Bytes e = entry(kind, value);
            out.insert(out.end(), e.begin(), e.end());
        }
        out.push_back(0);
        return out;
    };
    // Leaves out one kind and copies the other entries with their CRCs, so the result is intact in
    // form and lacks just that entry.
    const auto without = [&](std::uint8_t kind) {
        Bytes out = of("MPV1");
        for (std::size_t at = 4; area[at] != 0; at += 4U + area[at + 1]) {
            if (area[at] != kind) {
                out.insert(out.end(), area.begin() + static_cast<std::ptrdiff_t>(at),
                           area.begin() + static_cast<std::ptrdiff_t>(at + 4U + area[at + 1]));
            }
        }
        out.push_back(0);
        return out;
    };
    // The floor lies above the highest counter, 9 against 5. The encoder still gives bytes for it,
    // and entry() adds a correct CRC, so the reader has to judge the content of the record.
    auth_record_t impossible{};
    impossible.window.highest = 5;
    impossible.window.floor = 9;
    std::uint8_t bad_record[AUTH_RECORD_SIZE];
    auth_record_encode(&impossible, bad_record);
    struct Case {
        const char* what;
        Bytes area;
        provision_result_t want;
        // PROVISION_END in this field means that the row makes no claim about the kind reported;
        // the loop below then skips that check.
        provision_kind_t kind;
    };
    // The port rows separate two rules: two zero bytes have the right size but a forbidden value,
    // while three bytes have the wrong size. The topic rows include one that is valid by itself
    // and wrong only because it equals the other topic.
    const Case cases[] = {
        {"a wildcard command topic", with(2, of("agri/valve/+/cmd"), false), PROVISION_BAD_VALUE,
         PROVISION_END},
        {"a quote in the ack topic", with(3, of("a\"b"), false), PROVISION_BAD_VALUE,
         PROVISION_END},
        {"a $SYS topic", with(2, of("$SYS/x"), false), PROVISION_BAD_VALUE, PROVISION_END},
        {"ack topic equal to the command topic", with(3, of("agri/valve/7/cmd"), false),
         PROVISION_BAD_VALUE, PROVISION_END},
        {"port 0", with(5, {0, 0}, false), PROVISION_BAD_VALUE, PROVISION_END},
        {"a 3-byte port", with(5, {1, 2, 3}, false), PROVISION_BAD_VALUE, PROVISION_BROKER_PORT},
        {"the device id twice", with(1, of("dev-8"), true), PROVISION_TWICE, PROVISION_DEVICE_ID},
        {"an unknown kind", with(0x40, of("x"), true), PROVISION_BAD_VALUE, PROVISION_END},
        {"a 65-byte device id", with(1, Bytes(65, 'd'), false), PROVISION_BAD_VALUE, PROVISION_END},
        {"a quote in the client id", with(6, of("a\"b"), false), PROVISION_BAD_VALUE,
         PROVISION_END},
        {"no broker host", without(4), PROVISION_MISSING, PROVISION_BROKER_HOST},
        {"no client id", without(6), PROVISION_MISSING, PROVISION_CLIENT_ID},
        {"kind 8, unknown", with(8, of("x"), true), PROVISION_BAD_VALUE, PROVISION_END},
        {"a record no device writes",
         with(7, Bytes(bad_record, bad_record + AUTH_RECORD_SIZE), false), PROVISION_BAD_VALUE,
         PROVISION_RECORD},
        {"no record", without(7), PROVISION_MISSING, PROVISION_RECORD},
    };
    for (const Case& c : cases) {
        // Both outputs are set up anew for each row, so nothing from an earlier read can leak into
        // the next check.
        provision_t got{};
        provision_kind_t kind = PROVISION_CLIENT_ID;
        EXPECT_EQ(read(c.area, &got, &kind), c.want) << c.what;
        if (c.kind != PROVISION_END) {
            EXPECT_EQ(kind, c.kind) << c.what;
        }
    }
    // The area is valid here, with another command topic, so the missing output pointer is the one
    // thing left to refuse.
    ASSERT_EQ(read(with(2, of("agri/valve/8/cmd"), false), nullptr), PROVISION_BAD_ARGUMENT);
}

TEST(Provision, WriteRefusesWhatReadWouldRefuse)
{
    Bytes out(PROVISION_MAX_AREA, 0xC5);
    // size is the capacity claimed to the writer; the buffer behind it keeps its full length, so a
    // write past the claim stays within real memory.
    const auto write = [&](const provision_t& p, std::int32_t size) {
        return provision_write(&p, out.data(), size);
    };
    provision_t p = sample();
    const std::int32_t n = write(p, static_cast<std::int32_t>(out.size()));
    ASSERT_GT(n, 0);
    // n is the size the writer reported itself. Accepting n and refusing n - 1 shows that the end
    // marker is counted in the capacity check.
    EXPECT_EQ(write(p, n), n) << "an exact fit";
    EXPECT_EQ(write(p, n - 1), -1) << "one byte short";
    p.cmd_topic = text("a/#");
    EXPECT_EQ(write(p, static_cast<std::int32_t>(out.size())), -1);
    // Back to the valid values before the next change, so that each refusal has one cause.
    p = sample();
    p.ack_topic = p.cmd_topic;
    EXPECT_EQ(write(p, static_cast<std::int32_t>(out.size())), -1) << "one topic for both";
    p = sample();
    p.broker_port = 0;
    EXPECT_EQ(write(p, static_cast<std::int32_t>(out.size())), -1) << "port 0";
    EXPECT_EQ(provision_write(nullptr, out.data(), 100), -1);
}

TEST(Provision, ExactTopicsOnly)
{
    struct Case {
        const char* topic;
        int want;
    };
    // "$SYS/a" is refused but "a$b" is accepted: a dollar sign counts at the start of a topic, not
    // inside it. Wildcards are refused wherever they stand in these rows, as an exact topic is
    // required.
    const Case cases[] = {{"a/b", 1}, {"a", 1},      {"", 0},    {"a/+", 0},
                          {"#", 0},   {"$SYS/a", 0}, {"a$b", 1}, {"a\"b", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(provision_topic_ok(c.topic, static_cast<std::int32_t>(std::strlen(c.topic))),
                  c.want)
            << c.topic;
    }
    // The length is given by hand, since strlen would stop at 1 and pass just the valid topic "a".
    EXPECT_EQ(provision_topic_ok("a\0b", 3), 0) << "NUL";
    // 255 is also the most that the one-byte length of an entry can express; the same text with
    // one more character is refused.
    const std::string longest(255, 'a');
    EXPECT_EQ(provision_topic_ok(longest.data(), 255), 1);
    EXPECT_EQ(provision_topic_ok((longest + "a").data(), 256), 0);
    EXPECT_EQ(provision_topic_ok(nullptr, 0), 0);
}

}  // namespace
