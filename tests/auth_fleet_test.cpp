// HKDF, acknowledgements and the device's two-slot record: what a fleet
// sender and its devices agree on, byte for byte.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "guarded_bytes.h"
#include "test_names.h"

#include "mparse/auth.h"
#include "mparse/protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each pair of digits makes one byte, so "3cb2" gives 0x3C, 0xB2. The bound i + 1 keeps substr on
// whole pairs: a last odd digit is dropped without a word. std::stoul throws on a pair that does
// not start as a number, which fails the test.
Bytes from_hex(const std::string& h)
{
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        b.push_back(static_cast<std::uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    }
    return b;
}

// The cast wraps modulo 256. The longest run used for the vectors, 80 bytes from 0xb0, ends at
// exactly 0xff.
Bytes counting(std::uint8_t from, std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(from + i);
    }
    return b;
}

// One HKDF vector. okm is hex text, and its decoded length is also the output length the test asks
// for, so the length needs no field of its own.
struct HkdfCase {
    const char* what;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::string okm;
};

// googletest finds this by argument-dependent lookup, so it has to stay in HkdfCase's namespace.
// Without it a failure would print the parameter's raw contents instead of its label.
void PrintTo(const HkdfCase& c, std::ostream* os) { *os << c.what; }

// RFC 5869, appendix A, the SHA-256 cases.
std::vector<HkdfCase> rfc5869()
{
    // The outputs are 42, 82 and 42 bytes long. None is a multiple of the 32-byte hash, so each
    // vector also checks a last block that is cut short, and 82 bytes need three blocks.
    return {
        {"case 1 basic", Bytes(22, 0x0b), counting(0x00, 13), counting(0xf0, 10),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"case 2 longer inputs and outputs", counting(0x00, 80), counting(0x60, 80),
         counting(0xb0, 80),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
         "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
         "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"case 3 zero length salt and info",
         Bytes(22, 0x0b),
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
}

class Rfc5869 : public ::testing::TestWithParam<HkdfCase> {};

TEST_P(Rfc5869, Okm)
{
    const HkdfCase& c = GetParam();
    const Bytes want = from_hex(c.okm);
    // One byte more than is asked for, preset to 0xEE: a write past the requested length changes
    // it and shows in the last check.
    Bytes out(want.size() + 1, 0xEE);
    // The empty vectors of case 3 may hand over null pointers with length 0, which has to count as
    // a missing salt or info and not as an error.
    ASSERT_EQ(auth_hkdf_sha256(c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(),
                               c.info.data(), c.info.size(), out.data(), want.size()),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), want);
    EXPECT_EQ(out.back(), 0xEE) << "wrote past out_len";
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc5869, ::testing::ValuesIn(rfc5869()),
                         [](const ::testing::TestParamInfo<HkdfCase>& p) {
                             // googletest accepts only letters, digits and underscores in a
                             // parameter's name, and these labels hold spaces.
                             return test_name(p.param.what);
                         });

// HKDF builds its output block by block, and the requested length does not enter the hash, so a
// shorter request must equal the start of a longer one. The second half passes one wrong argument
// at a time and then checks that the output buffer kept its bytes.
TEST(Hkdf, PrefixesAgreeAndRefusalsWriteNothing)
{
    const Bytes ikm(32, 0x42);
    // 8160 is 255 blocks of 32 bytes, the longest output HKDF-SHA256 can give, since its block
    // counter is a single byte that starts at 1.
    std::uint8_t whole[8160];
    ASSERT_EQ(auth_hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, whole, sizeof whole),
              0);
    // The lengths sit around the block borders: one below, at and one above 32, two full blocks,
    // and one byte short of the maximum.
    for (const std::size_t n : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                                std::size_t{64}, std::size_t{8159}}) {
        Bytes part(n);
        ASSERT_EQ(auth_hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, part.data(), n),
                  0);
        EXPECT_EQ(std::memcmp(part.data(), whole, n), 0) << n << " bytes";
    }
    // Known contents, compared with before at the end of the test. A null pointer is accepted only
    // with length 0, as the salt and info above show; the same null with length 1, 3 or 2 has to
    // be refused.
    std::uint8_t out[4] = {1, 2, 3, 4};
    const std::uint8_t before[4] = {1, 2, 3, 4};
    EXPECT_EQ(auth_hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, out, 0), -1);
    EXPECT_EQ(auth_hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, nullptr, 4), -1);
    EXPECT_EQ(auth_hkdf_sha256(nullptr, 1, ikm.data(), ikm.size(), nullptr, 0, out, 4), -1);
    EXPECT_EQ(auth_hkdf_sha256(nullptr, 0, nullptr, 3, nullptr, 0, out, 4), -1);
    EXPECT_EQ(auth_hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 2, out, 4), -1);
    // One byte above the maximum would need a 256th block, which the one-byte counter cannot
    // number.
    std::uint8_t big[8161];
    EXPECT_EQ(auth_hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, big, sizeof big),
              -1);
    EXPECT_EQ(std::memcmp(out, before, sizeof out), 0);
}

// A test key, named as such: never a real device's.
const Bytes kTestKey(32, 0x7E);
// Both topics are 17 characters long, so a test that swaps them changes only the text under the
// tag and not the length byte in front of it.
const char kAckTopic[] = "fleet/pump-17/ack";
const char kCmdTopic[] = "fleet/pump-17/cmd";

std::int32_t len_of(const char* topic) { return static_cast<std::int32_t>(std::strlen(topic)); }

// googletest builds a new fixture for each test, so every test starts with seq_ at 0 and a freshly
// set key. Tests that compare whole frames depend on that, because the SEQ byte is part of the
// frame and of the tag.
class Ack : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test's body from running with a key that was never set.
    void SetUp() override { ASSERT_EQ(auth_key_init(&key_, kTestKey.data(), kTestKey.size()), 0); }
    void TearDown() override { auth_key_wipe(&key_); }

    // Seals with the fixture's key and moves seq_ on by one, so two calls with the same ack give
    // different frames. A refused seal is reported as a failure and returns an empty frame.
    Bytes seal(const auth_ack_t& ack, const char* topic = kAckTopic)
    {
        Bytes out(PROTOCOL_MAX_FRAME_LEN);
        const int n =
            auth_ack_seal(&key_, &seq_, topic, len_of(topic), &ack, out.data(), out.size());
        // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in
        // a function that returns Bytes.
        EXPECT_EQ(n, AUTH_ACK_FRAME);
        // A negative n turned straight into size_t would ask for an enormous buffer, so every
        // refusal becomes length 0.
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

    // Opens frame flush against an inaccessible page; *got stays as it was on
    // a refusal.
    auth_result_t open(const Bytes& frame, auth_ack_t* got, const char* topic = kAckTopic)
    {
        // The iterator pair carries the frame's zero bytes along; building the string from a plain
        // char pointer would stop at the first of them.
        const GuardedBytes guarded(std::string(frame.begin(), frame.end()));
        const GuardedBytes guarded_topic(topic);
        return auth_ack_open(&key_, guarded_topic.text(), len_of(topic), guarded.bytes(),
                             static_cast<std::int32_t>(frame.size()), got);
    }

    auth_key_t key_{};
    // Handed to auth_ack_seal by address. A successful seal puts the old value into frame byte 7
    // and adds one; a refused seal leaves it alone.
    std::uint8_t seq_ = 0;
};

// The frame's bytes from the format: CMD 0xFE, FLAGS 0, the 29-byte body
// (command, result, highest, floor, accepted, refused), the uplink counter,
// the tag as HMAC-SHA256 over "mparse-ack-1" || topic_len || topic || the
// frame up to the tag.
TEST_F(Ack, LayoutAndTagFromTheFormat)
{
    // A value other than 0 shows that the frame carries the number from before the seal (0x33)
    // while the variable moves on to 0x34.
    seq_ = 0x33;
    // The bytes within a field differ where they can, so a swapped field or a wrong byte order
    // shows up. The values must still form a possible window: floor lies below highest, and both
    // bits of refused (0x01 at the top, 0x10 at the bottom) are also set in accepted.
    auth_ack_t ack{};
    ack.uplink = 0x01020304U;
    ack.command = 0xA0B0C0D0U;
    ack.highest = 0x11223344U;
    ack.result = AUTH_ACK_DUPLICATE;
    ack.floor = 0x05060708U;
    ack.accepted = 0xF1F2F3F4F5F6F7F9ULL;
    ack.refused = 0x0100000000000010ULL;
    const Bytes f = seal(ack);
    // 8 header bytes, 29 of body, 4 of uplink counter, 8 of tag and 2 of CRC make 51. The slices
    // below cut at the same borders: 8, 41 and 49.
    ASSERT_EQ(f.size(), 51U);
    const Bytes head = {0x55, 0xAA, 0x01, 51, 0x00, 0xFE, 0x00, 0x33};
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), head);
    const Bytes body = {0xD0, 0xC0, 0xB0, 0xA0,                          // command
                        0x01,                                            // result
                        0x44, 0x33, 0x22, 0x11,                          // highest
                        0x08, 0x07, 0x06, 0x05,                          // floor
                        0xF9, 0xF7, 0xF6, 0xF5, 0xF4, 0xF3, 0xF2, 0xF1,  // accepted
                        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // refused
                        0x04, 0x03, 0x02, 0x01};                         // uplink
    EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 41), body);
    std::string msg = "mparse-ack-1";
    // The length byte, 17 here, fixes where the topic ends, so no other split between topic and
    // frame gives the same message.
    msg += static_cast<char>(std::strlen(kAckTopic));
    msg += kAckTopic;
    // The tag covers the header too, with its length and SEQ, up to the end of the uplink counter.
    // The tag itself and the CRC behind it stay out.
    msg.append(f.begin(), f.begin() + 41);
    std::uint8_t mac[AUTH_SHA256_SIZE];
    auth_hmac_sha256(kTestKey.data(), kTestKey.size(),
                     reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size(), mac);
    // Only the first 8 of the 32 HMAC bytes travel in the frame.
    EXPECT_EQ(Bytes(f.begin() + 41, f.begin() + 49), Bytes(mac, mac + 8));
    EXPECT_TRUE(protocol_verify(f.data(), 51));
    EXPECT_EQ(seq_, 0x34);

    auth_ack_t got{};
    ASSERT_EQ(open(f, &got), AUTH_OK);
    EXPECT_EQ(got.uplink, ack.uplink);
    EXPECT_EQ(got.command, ack.command);
    EXPECT_EQ(got.highest, ack.highest);
    EXPECT_EQ(got.result, ack.result);
    EXPECT_EQ(got.floor, ack.floor);
    EXPECT_EQ(got.accepted, ack.accepted);
    EXPECT_EQ(got.refused, ack.refused);
}

// A command never opens as an acknowledgement, nor an acknowledgement as a
// command: the two tags differ in their domain.
TEST_F(Ack, CommandsAndAcknowledgementsNeverOpenAsEachOther)
{
    // A command made to look like an acknowledgement in every byte but the
    // tag's domain: CMD 0xFE, FLAGS 0, a 9-byte body, on the ack topic.
    const std::uint8_t body[AUTH_ACK_BODY] = {5, 0, 0, 0, 0, 5, 0, 0, 0};
    std::uint8_t cmd[AUTH_ACK_FRAME];
    std::uint8_t s = 0;
    // The returned length shows that a command with this body fills exactly as many bytes as an
    // acknowledgement. Length, CMD, FLAGS and topic therefore cannot tell the two apart, and the
    // refusal has to come from the tag.
    ASSERT_EQ(auth_seal_r(&key_, &s, kAckTopic, len_of(kAckTopic), AUTH_ACK_CMD, 0, 6, body,
                          AUTH_ACK_BODY, cmd, sizeof cmd),
              AUTH_ACK_FRAME);
    auth_ack_t got = {1, 2, 3, 4, 0, 0, 0};
    EXPECT_EQ(open(Bytes(cmd, cmd + AUTH_ACK_FRAME), &got), AUTH_BAD_TAG);
    EXPECT_EQ(got.uplink, 1U);

    // The other direction: a real acknowledgement sealed on the command topic, so that the topic
    // under the tag matches what auth_open is given and only the domain differs.
    const Bytes ack = seal({6, 5, 5, AUTH_ACK_RUN, 0, 1, 0}, kCmdTopic);
    auth_replay_t window;
    auth_replay_init(&window, 0);
    const std::uint8_t* b = nullptr;
    std::int32_t b_len = 0;
    EXPECT_EQ(auth_open(&key_, kCmdTopic, len_of(kCmdTopic), ack.data(),
                        static_cast<std::int32_t>(ack.size()), &window, &b, &b_len),
              AUTH_BAD_TAG);
    // A refused frame must not move the window, or its counter would make later genuine commands
    // look old.
    EXPECT_EQ(auth_replay_highest(&window), 0U);
}

// A genuine tag under the acknowledgement's domain over bytes that are not an
// acknowledgement: made here by hand, as only a key holder could.
Bytes hand_sealed(const Bytes& key, const char* topic, std::uint8_t cmd, std::uint8_t flags,
                  const Bytes& body_and_counter)
{
    // Sized once and filled: g++ 12 -O3 warns falsely (-Warray-bounds) on an
    // insert after a short initializer list.
    Bytes f(8 + body_and_counter.size());
    const std::uint8_t head[8] = {0x55, 0xAA, 0x01, 0, 0, cmd, flags, 0};
    std::copy(head, head + 8, f.begin());
    std::copy(body_and_counter.begin(), body_and_counter.end(), f.begin() + 8);
    std::string msg = "mparse-ack-1";
    msg += static_cast<char>(std::strlen(topic));
    msg += topic;
    // The length has to be in place before the message is built, because the tag covers it. The 10
    // stands for the 8 tag bytes and 2 CRC bytes still to come: 41 + 10 = 51 for a body of the
    // right size.
    protocol_put_le16(f.data() + 3, static_cast<std::uint16_t>(f.size() + 10));
    msg.append(f.begin(), f.end());
    std::uint8_t mac[AUTH_SHA256_SIZE];
    auth_hmac_sha256(key.data(), key.size(), reinterpret_cast<const std::uint8_t*>(msg.data()),
                     msg.size(), mac);
    f.insert(f.end(), mac, mac + 8);
    f.resize(f.size() + 2);
    // The CRC goes last because it covers the tag as well. It has to be right, or the frame would
    // be turned away as AUTH_NOT_A_FRAME before its tag or contents count.
    const auto crc_at = static_cast<std::uint16_t>(f.size() - 2);
    protocol_put_le16(f.data() + crc_at, protocol_crc16(f.data(), crc_at));
    return f;
}

TEST_F(Ack, RefusalsEachWithItsReasonLeaveTheAckUntouched)
{
    // command 1, run, highest 1, floor 0, accepted bit 0, refused none, uplink 9.
    const Bytes good_body = {1, 0, 0, 0, AUTH_ACK_RUN,
                             1, 0, 0, 0, 0,
                             0, 0, 0, 1, 0,
                             0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0,
                             0, 0, 0, 0, 9,
                             0, 0, 0};
    auth_ack_t good_ack{};
    good_ack.uplink = 9;
    good_ack.command = 1;
    good_ack.highest = 1;
    good_ack.accepted = 1;
    // This has to be the first seal in the test: hand_sealed writes SEQ 0, and seq_ is 0 only
    // until seal has run once. It also proves the helper's tag, so an AUTH_MALFORMED below is due
    // to the changed field.
    ASSERT_EQ(hand_sealed(kTestKey, kAckTopic, AUTH_ACK_CMD, 0, good_body), seal(good_ack))
        << "the hand-made seal agrees with auth_ack_seal (SEQ 0)";
    Bytes long_body = good_body;
    long_body.insert(long_body.begin(), 0x00);
    Bytes bad_result = good_body;
    bad_result[4] = 6;
    Bytes floor_above = good_body;
    floor_above[9] = 2;  // floor 2 above highest 1
    Bytes refused_unaccepted = good_body;
    // Bit n stands for counter highest - n, so with highest 1 the value 2 means counter 0, while
    // accepted holds only bit 0.
    refused_unaccepted[21] = 2;  // counter 0 refused, never accepted
    const Bytes good = seal(good_ack);
    Bytes bad_crc = good;
    bad_crc.back() ^= 0x01;
    struct Case {
        const char* what;
        Bytes frame;
        const char* topic;
        auth_result_t want;
    };
    // The malformed cases carry a genuine tag and a valid CRC, so nothing but the named field can
    // refuse them. The key and topic cases are well formed and fail on the tag; the last two do
    // not get as far as being a frame.
    const Case cases[] = {
        {"CMD not 0xFE", hand_sealed(kTestKey, kAckTopic, 0x21, 0, good_body), kAckTopic,
         AUTH_MALFORMED},
        {"FLAGS not 0", hand_sealed(kTestKey, kAckTopic, AUTH_ACK_CMD, 0x80, good_body), kAckTopic,
         AUTH_MALFORMED},
        {"a 30-byte body", hand_sealed(kTestKey, kAckTopic, AUTH_ACK_CMD, 0, long_body), kAckTopic,
         AUTH_MALFORMED},
        {"floor above highest", hand_sealed(kTestKey, kAckTopic, AUTH_ACK_CMD, 0, floor_above),
         kAckTopic, AUTH_MALFORMED},
        {"refused but not accepted",
         hand_sealed(kTestKey, kAckTopic, AUTH_ACK_CMD, 0, refused_unaccepted), kAckTopic,
         AUTH_MALFORMED},
        {"result 6", hand_sealed(kTestKey, kAckTopic, AUTH_ACK_CMD, 0, bad_result), kAckTopic,
         AUTH_MALFORMED},
        {"another device's key",
         hand_sealed(Bytes(32, 0x7F), kAckTopic, AUTH_ACK_CMD, 0, good_body), kAckTopic,
         AUTH_BAD_TAG},
        {"reflected onto the command topic", good, kCmdTopic, AUTH_BAD_TAG},
        {"a bad CRC", bad_crc, kAckTopic, AUTH_NOT_A_FRAME},
        {"a plain 21-byte frame", Bytes(good.begin(), good.begin() + 21), kAckTopic,
         AUTH_NOT_A_FRAME},
    };
    for (const Case& c : cases) {
        // Every field holds a marker, so a partial write before the refusal shows as well.
        auth_ack_t got = {7, 7, 7, 7, 7, 7, 7};
        EXPECT_EQ(open(c.frame, &got, c.topic), c.want) << c.what;
        EXPECT_TRUE(got.uplink == 7 && got.command == 7 && got.highest == 7 && got.result == 7 &&
                    got.floor == 7 && got.accepted == 7 && got.refused == 7)
            << c.what << ": the acknowledgement was written";
    }
    auth_ack_t got{};
    EXPECT_EQ(auth_ack_open(&key_, kAckTopic, -1, good.data(), AUTH_ACK_FRAME, &got),
              AUTH_BAD_ARGUMENT);
    EXPECT_EQ(auth_ack_open(&key_, kAckTopic, 3, good.data(), AUTH_ACK_FRAME, nullptr),
              AUTH_BAD_ARGUMENT);
    EXPECT_EQ(auth_ack_open(nullptr, kAckTopic, 3, good.data(), AUTH_ACK_FRAME, &got),
              AUTH_BAD_ARGUMENT);
}

TEST_F(Ack, SealRefusesWhatIsNoAcknowledgement)
{
    std::uint8_t out[AUTH_ACK_FRAME];
    std::memset(out, 0xC5, sizeof out);
    const auth_ack_t bad = {1, 1, 1, 6, 0, 0, 0};
    const auth_ack_t good = {1, 1, 1, AUTH_ACK_KEY_SPENT, 0, 1, 0};
    const auth_ack_t floor_above = {1, 1, 1, AUTH_ACK_RUN, 2, 1, 0};
    const auth_ack_t refused_unaccepted = {1, 1, 1, AUTH_ACK_REFUSED, 0, 1, 2};
    // A start value other than 0, checked after the refusals: a refused seal must not use up a
    // sequence number.
    seq_ = 4;
    EXPECT_EQ(auth_ack_seal(&key_, &seq_, kAckTopic, len_of(kAckTopic), &bad, out, sizeof out), -1);
    EXPECT_EQ(
        auth_ack_seal(&key_, &seq_, kAckTopic, len_of(kAckTopic), &floor_above, out, sizeof out),
        -1);
    EXPECT_EQ(auth_ack_seal(&key_, &seq_, kAckTopic, len_of(kAckTopic), &refused_unaccepted, out,
                            sizeof out),
              -1);
    EXPECT_EQ(auth_ack_seal(&key_, &seq_, kAckTopic, len_of(kAckTopic), &good, out, sizeof out - 1),
              -1);
    EXPECT_EQ(auth_ack_seal(&key_, nullptr, kAckTopic, len_of(kAckTopic), &good, out, sizeof out),
              -1);
    EXPECT_EQ(auth_ack_seal(&key_, &seq_, kAckTopic, len_of(kAckTopic), nullptr, out, sizeof out),
              -1);
    // 256 does not fit the one length byte under the tag. The real string is far shorter, so the
    // refusal also has to come before the topic is read.
    EXPECT_EQ(auth_ack_seal(&key_, &seq_, kAckTopic, 256, &good, out, sizeof out), -1);
    EXPECT_EQ(seq_, 4);
    for (const std::uint8_t b : out) {
        ASSERT_EQ(b, 0xC5) << "a refused seal wrote";
    }
    // The same arguments with nothing wrong succeed, so each refusal above came from the one thing
    // changed in it.
    EXPECT_EQ(auth_ack_seal(&key_, &seq_, kAckTopic, len_of(kAckTopic), &good, out, sizeof out),
              AUTH_ACK_FRAME);
}

// The bytes count up from 0x01 in slot order, apart from refused, so a misplaced byte names its
// origin. As returned, the record does not decode, because floor is above highest; a test that
// wants it readable has to lower floor first.
auth_record_t sample_record()
{
    auth_record_t r{};
    r.window.highest = 0x04030201U;
    r.window.seen = 0x0C0B0A0908070605ULL;
    r.window.floor = 0x100F0E0DU;  // above highest: made valid below where needed
    r.uplink = 0x14131211U;
    r.key_version = 0x15;
    r.pending = 0x19181716U;
    r.refused = 0x0408000000000004ULL;  // within seen
    r.generation = 0x1D1C1B1AU;
    return r;
}

// The slot's bytes from the stated layout.
TEST(Record, SlotLayoutFromTheFormat)
{
    auth_record_t r = sample_record();
    r.window.floor = 0x01020304U;  // below highest
    std::uint8_t slot[AUTH_RECORD_SIZE];
    auth_record_encode(&r, slot);
    const Bytes want_head = {0x01, 0x02, 0x03, 0x04,                          // highest
                             0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,  // seen
                             0x04, 0x03, 0x02, 0x01,                          // floor
                             0x11, 0x12, 0x13, 0x14,                          // uplink
                             0x15,                                            // key version
                             0x16, 0x17, 0x18, 0x19,                          // pending
                             0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x04,  // refused
                             0x1A, 0x1B, 0x1C, 0x1D};                         // generation
    // The fields add up to 4 + 8 + 4 + 4 + 1 + 4 + 8 + 4 = 37 bytes, and the CRC takes the last
    // two.
    ASSERT_EQ(AUTH_RECORD_SIZE, 39);
    EXPECT_EQ(Bytes(slot, slot + 37), want_head);
    EXPECT_EQ(protocol_get_le16(slot + 37), protocol_crc16(slot, 37));

    auth_record_t back{};
    ASSERT_EQ(auth_record_decode(slot, &back), 0);
    EXPECT_EQ(back.window.highest, r.window.highest);
    EXPECT_EQ(back.window.seen, r.window.seen);
    EXPECT_EQ(back.window.floor, r.window.floor);
    EXPECT_EQ(back.uplink, r.uplink);
    EXPECT_EQ(back.key_version, r.key_version);
    EXPECT_EQ(back.pending, r.pending);
    EXPECT_EQ(back.refused, r.refused);
    EXPECT_EQ(back.generation, r.generation);
}

TEST(Record, ImpossibleOrDamagedSlotsAreRefused)
{
    auth_record_t r = sample_record();  // floor above highest
    std::uint8_t slot[AUTH_RECORD_SIZE];
    auth_record_encode(&r, slot);
    auth_record_t back = sample_record();
    // A marker that the decoder must leave alone; it is checked once, after all the refusals in
    // this test.
    back.uplink = 99;
    EXPECT_EQ(auth_record_decode(slot, &back), -1) << "floor above highest";
    // With floor below highest the window is possible, so in the loop the flipped bit is the only
    // reason left to refuse.
    r.window.floor = 0;
    auth_record_encode(&r, slot);
    for (std::size_t at = 0; at < AUTH_RECORD_SIZE; ++at) {
        std::uint8_t bad[AUTH_RECORD_SIZE];
        std::memcpy(bad, slot, sizeof bad);
        // One flipped bit per byte, the two CRC bytes included. A CRC-16 catches every single-bit
        // error, so no position may get through.
        bad[at] ^= 0x10;
        EXPECT_EQ(auth_record_decode(bad, &back), -1) << "byte " << at;
    }
    // All ones would read as a started window, with highest equal to floor and every seen bit set,
    // so it is the CRC that has to refuse an erased slot.
    std::uint8_t erased[AUTH_RECORD_SIZE];
    std::memset(erased, 0xFF, sizeof erased);
    EXPECT_EQ(auth_record_decode(erased, &back), -1) << "erased flash";
    EXPECT_EQ(back.uplink, 99U) << "a refusal wrote the record";
}

// Windows that no device writes, each with a valid CRC: the decoder refuses
// them, for each would make a counter fresh that the device may have taken.
TEST(Record, WindowsNoDeviceWritesAreRefused)
{
    struct Case {
        const char* what;
        std::uint64_t seen;
        std::uint64_t refused;
        std::uint32_t highest;
        std::uint32_t floor;
        int want;
    };
    // Bit n of seen is counter highest - n. With highest 103 and floor 100, bit 3 (mask 8) is the
    // floor; it and all bits above it must be set, while bit 1, counter 102, may be a gap. With
    // highest 1000 the floor is 900 back, outside the 64 bits, so only the highest's own bit is
    // required: 0x8001 marks 1000 and 985.
    const Case cases[] = {
        {"a started window", ~0ULL, 0, 100, 100, 0},
        {"one accepted above the floor", ~0ULL, 0, 101, 100, 0},
        {"accepted with a gap", ~0ULL & ~2ULL, 0, 103, 100, 0},
        {"far above the floor", 0x8001ULL, 1, 1000, 100, 0},
        {"the highest's own bit clear", ~0ULL & ~1ULL, 0, 103, 100, -1},
        {"the floor's bit clear", ~0ULL & ~8ULL, 0, 103, 100, -1},
        {"below the floor clear", ~0ULL & ~(1ULL << 40), 0, 103, 100, -1},
        {"a started window with bits cleared", 0, 0, 100, 100, -1},
        {"refused but not accepted", ~0ULL & ~2ULL, 2, 103, 100, -1},
        {"far above, refused a gap", 0x8001ULL, 2, 1000, 100, -1},
    };
    for (const Case& c : cases) {
        auth_record_t r{};
        r.window.highest = c.highest;
        r.window.seen = c.seen;
        r.window.floor = c.floor;
        r.refused = c.refused;
        std::uint8_t slot[AUTH_RECORD_SIZE];
        // The encoder does not judge the window and adds a matching CRC, so only the decoder's
        // window rules decide the result.
        auth_record_encode(&r, slot);
        auth_record_t back{};
        EXPECT_EQ(auth_record_decode(slot, &back), c.want) << c.what;
        std::uint8_t other[AUTH_RECORD_SIZE];
        std::memset(other, 0xFF, sizeof other);
        // auth_record_load returns the index of the slot it took, not a status: 0 is the first
        // slot here, and -1 means neither was usable.
        EXPECT_EQ(auth_record_load(slot, other, &back), c.want == 0 ? 0 : -1) << c.what;
    }
}

// Bits kept beside a window follow its highest up and fall out past 64.
TEST(Record, RefusedBitsFollowTheWindow)
{
    EXPECT_EQ(auth_replay_shift(0x5ULL, 10, 10), 0x5ULL);
    // Moving from 10 to 13 shifts by 3, and 0x5 << 3 is 0x28: the same counters, now three places
    // further below the highest.
    EXPECT_EQ(auth_replay_shift(0x5ULL, 10, 13), 0x28ULL);
    EXPECT_EQ(auth_replay_shift(1ULL, 10, 73), 1ULL << 63);
    // A distance of 64 needs its own branch, since shifting a 64-bit value by 64 is undefined in C
    // and C++. The distance of 63 above is the last that keeps a bit.
    EXPECT_EQ(auth_replay_shift(1ULL, 10, 74), 0ULL);
    EXPECT_EQ(auth_replay_shift(~0ULL, 0, 0xFFFFFFFFU), 0ULL);
    EXPECT_EQ(auth_replay_shift(0x5ULL, 13, 10), 0x5ULL) << "a window never moves down";
}

// Writes alternate between the slots; a write torn at any byte leaves the
// older record readable, never a mix; with neither slot valid, load fails.
TEST(Record, TornWritesLeaveTheOtherSlot)
{
    std::array<std::array<std::uint8_t, AUTH_RECORD_SIZE>, 2> flash{};
    std::memset(flash.data(), 0xFF, sizeof flash);
    auth_record_t r{};
    auth_replay_init(&r.window, 0);
    r.key_version = 1;
    auth_record_t got{};
    EXPECT_EQ(auth_record_load(flash[0].data(), flash[1].data(), &got), -1) << "blank flash";

    // The slot of the last complete write, -1 before the first. auth_record_next uses it to choose
    // the other slot.
    int newest = -1;
    for (std::uint32_t c = 1; c <= 6; ++c) {
        r.pending = c;
        r.window.highest = c;
        std::uint8_t image[AUTH_RECORD_SIZE];
        // Fills image and raises r.generation, but stores nothing in flash; the test does the
        // writing itself so that it can stop at any byte.
        const int slot = auth_record_next(&r, newest, image);
        ASSERT_NE(slot, newest);
        // Torn after every prefix: the previous record (or none) survives.
        for (std::size_t torn = 0; torn < AUTH_RECORD_SIZE; ++torn) {
            // A fresh copy for each length, so one torn attempt does not affect the next. Behind
            // the torn prefix the slot keeps its old bytes: 0xFF in the first two writes, the
            // record from two writes back after that.
            auto copy = flash;
            std::memcpy(copy[static_cast<std::size_t>(slot)].data(), image, torn);
            const int loaded = auth_record_load(copy[0].data(), copy[1].data(), &got);
            if (newest < 0) {
                EXPECT_EQ(loaded, -1) << "write " << c << " torn at " << torn;
            } else {
                // Fatal, because got holds the record to compare only if the load took the
                // expected slot.
                ASSERT_EQ(loaded, newest) << "write " << c << " torn at " << torn;
                EXPECT_EQ(got.pending, c - 1);
            }
        }
        std::memcpy(flash[static_cast<std::size_t>(slot)].data(), image, sizeof image);
        newest = slot;
        ASSERT_EQ(auth_record_load(flash[0].data(), flash[1].data(), &got), slot);
        EXPECT_EQ(got.pending, c);
        // Shows that the generation auth_record_next left in r is the one it put into the image.
        EXPECT_EQ(got.generation, r.generation);
    }
}

TEST(Record, GenerationsCompareAcrossTheWrap)
{
    auth_record_t r{};
    auth_replay_init(&r.window, 5);
    std::uint8_t a[AUTH_RECORD_SIZE];
    std::uint8_t b[AUTH_RECORD_SIZE];
    // auth_record_next adds one before it encodes, so the two writes below carry the last
    // generation before the wrap and the first after it.
    r.generation = 0xFFFFFFFEU;
    ASSERT_EQ(auth_record_next(&r, 1, a), 0);  // generation 0xFFFFFFFF into slot 0
    r.pending = 77;
    ASSERT_EQ(auth_record_next(&r, 0, b), 1);  // generation 0 into slot 1
    auth_record_t got{};
    // A plain comparison would take 0xFFFFFFFF as newer than 0. Counted modulo 2^32, 0 is one step
    // ahead, so the second record wins.
    EXPECT_EQ(auth_record_load(a, b, &got), 1);
    EXPECT_EQ(got.pending, 77U);
    EXPECT_EQ(got.generation, 0U);
    EXPECT_EQ(auth_record_load(b, a, &got), 0) << "the slots' order does not decide";
}

}  // namespace
