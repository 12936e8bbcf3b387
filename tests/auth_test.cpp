/*
 * Checks the hashing, HMAC, command sealing and replay protection declared in mparse/auth.h, first
 * against published vectors and then against frames built by hand. Most tests share the Sealed
 * fixture: seal() makes an authenticated frame for a topic and counter, and open() passes it to
 * auth_open together with the fixture's key and replay window. That window carries over from one
 * open to the next within a test, so the order of the calls decides which result is right. A plain
 * model of the window gives a second opinion on random walks. The remaining tests cover resuming
 * after a reboot, caller-owned sequence counters, the refusals of sealing, and key setup and
 * wiping.
 */
#include "mparse/auth.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "guarded_bytes.h"
#include "test_names.h"

#include "mparse/protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the high half of each byte first, so 0x0b becomes "0b" and the text can be compared with
// the printed digests directly.
std::string hex(const std::uint8_t* p, std::size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 0x0F];
    }
    return s;
}

// Takes exactly the string's characters: no terminating zero is added, which would change every
// digest and tag computed from the result.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Hashes the whole message in a single update. For an empty message data() may be null, so the
// empty case also hands the update a length of 0 with a possibly null pointer.
std::string sha256_hex(const Bytes& m)
{
    auth_sha256_t c;
    auth_sha256_init(&c);
    auth_sha256_update(&c, m.data(), m.size());
    std::uint8_t out[AUTH_SHA256_SIZE];
    auth_sha256_final(&c, out);
    return hex(out, sizeof out);
}

// FIPS 180-4's examples (and the empty message).
TEST(Sha256, FipsExamples)
{
    EXPECT_EQ(sha256_hex(bytes_of("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // One million 'a', fed in uneven pieces.
    auth_sha256_t c;
    auth_sha256_init(&c);
    // 997 is no multiple of the 64-byte SHA-256 block: each piece moves the fill of the block on
    // by 37 bytes, so updates start and end at many different offsets inside a block. After 1003
    // full pieces, 9 bytes are left for the last one.
    const Bytes piece(997, 'a');
    std::size_t left = 1000000;
    while (left > 0) {
        const std::size_t n = left < piece.size() ? left : piece.size();
        auth_sha256_update(&c, piece.data(), n);
        left -= n;
    }
    std::uint8_t out[AUTH_SHA256_SIZE];
    auth_sha256_final(&c, out);
    EXPECT_EQ(hex(out, sizeof out),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// One HMAC vector. The length of mac decides how much of the output is compared, so a truncated
// vector needs no flag of its own.
struct HmacCase {
    const char* what;
    Bytes key;
    Bytes data;
    std::string mac;  // hex, possibly truncated (case 5)
};

// googletest finds this by argument-dependent lookup and prints the description in place of a dump
// of the object's bytes. It has to stay in the namespace of HmacCase for that.
void PrintTo(const HmacCase& c, std::ostream* os) { *os << c.what; }

// Gives n bytes rising by one: counting(1, 25) is 0x01 to 0x19. The cast makes the values wrap
// after 0xFF.
Bytes counting(std::uint8_t from, std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(from + i);
    }
    return b;
}

// RFC 4231, test cases 1 to 7.
std::vector<HmacCase> rfc4231()
{
    // The keys are 4, 20, 25 and 131 bytes long, so they lie on both sides of the 64-byte block,
    // where HMAC changes from padding the key to hashing it first.
    return {
        {"case 1", Bytes(20, 0x0b), bytes_of("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2 key shorter than the output", bytes_of("Jefe"),
         bytes_of("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", counting(1, 25), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 5 truncated to 128 bits", Bytes(20, 0x0c), bytes_of("Test With Truncation"),
         "a3b6167473100ee06e0c796c2955552b"},
        {"case 6 key larger than a block", Bytes(131, 0xaa),
         bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7 key and data larger than a block", Bytes(131, 0xaa),
         bytes_of("This is a test using a larger than block-size key and a larger than block-size "
                  "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
}

class Rfc4231 : public ::testing::TestWithParam<HmacCase> {};

TEST_P(Rfc4231, Mac)
{
    const HmacCase& c = GetParam();
    std::uint8_t out[AUTH_SHA256_SIZE];
    auth_hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
    // Only as many digits as the vector has are compared: 32 digits, or 16 bytes, for case 5 and
    // all 64 for the others.
    EXPECT_EQ(hex(out, sizeof out).substr(0, c.mac.size()), c.mac);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc4231, ::testing::ValuesIn(rfc4231()),
                         [](const ::testing::TestParamInfo<HmacCase>& p) {
                             // googletest takes only letters, digits and underscores in these
                             // names, and the descriptions contain spaces, so they go through
                             // test_name.
                             return test_name(p.param.what);
                         });

// A test key, named as such: never a real device's.
const Bytes kTestKey = bytes_of("TEST KEY ONLY - not for devices!");
const char kTopic[] = "agri/valve/7/cmd";

// googletest builds a new fixture object for each test, so no test sees counters accepted by
// another. Tests that need a different floor call auth_replay_init or auth_replay_resume
// themselves.
class Sealed : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with a key
        // that was not set up.
        ASSERT_EQ(auth_key_init(&key_, kTestKey.data(), kTestKey.size()), 0);
        auth_replay_init(&replay_, 0);
    }
    void TearDown() override { auth_key_wipe(&key_); }

    // Seals body under the test key with the fixed values 0x21 and 0x80. The caller picks the
    // counter freely, which lets a test repeat one or go backwards.
    Bytes seal(std::uint32_t counter, const Bytes& body, const char* topic = kTopic)
    {
        Bytes out(PROTOCOL_MAX_FRAME_LEN);
        const int n = auth_seal(&key_, topic, static_cast<std::int32_t>(std::strlen(topic)), 0x21,
                                0x80, counter, body.data(), static_cast<std::int32_t>(body.size()),
                                out.data(), out.size());
        // An EXPECT, because the ASSERT macros return without a value and do not compile in a
        // function that returns Bytes.
        EXPECT_EQ(n, static_cast<int>(body.size()) + AUTH_MIN_FRAME);
        // A refused seal returns -1, which would turn into a huge size when cast. It gives an
        // empty frame instead.
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

    // Opens frame flush against an inaccessible page: an over-read faults.
    auth_result_t open(const Bytes& frame, const char* topic = kTopic)
    {
        // The string is built from a begin and end pair, so zero bytes inside the frame are kept
        // and do not cut it short.
        const GuardedBytes guarded(std::string(frame.begin(), frame.end()));
        const GuardedBytes guarded_topic(topic);
        // Null and -7 are values that a successful open does not leave in both places, so a test
        // can see whether a refused open wrote its outputs. The guarded copies are gone once this
        // function returns: tests may compare body_ with null but must not read through it.
        body_ = nullptr;
        body_len_ = -7;
        return auth_open(&key_, guarded_topic.text(), static_cast<std::int32_t>(std::strlen(topic)),
                         guarded.bytes(), static_cast<std::int32_t>(frame.size()), &replay_, &body_,
                         &body_len_);
    }

    auth_key_t key_{};
    auth_replay_t replay_{};
    const std::uint8_t* body_ = nullptr;
    std::int32_t body_len_ = -7;
};

// Re-stamps the CRC after a change, so that only the tag can refuse it.
void restamp(Bytes* f)
{
    // The CRC is the last two bytes and covers everything before them: in a 26-byte frame it
    // covers bytes 0 to 23 and is stored at 24. The frame must have at least 2 bytes, or the
    // subtraction wraps.
    const auto crc_at = static_cast<std::uint16_t>(f->size() - 2);
    protocol_put_le16(f->data() + crc_at, protocol_crc16(f->data(), crc_at));
}

TEST_F(Sealed, RoundTripGivesTheBodyAndAnOrdinaryFrame)
{
    const Bytes body = {0x01, 0x22, 0x0D, 0x0A, 0x00, 0x3C};
    const Bytes f = seal(1, body);
    ASSERT_TRUE(protocol_verify(f.data(), static_cast<std::uint16_t>(f.size())));
    EXPECT_EQ(protocol_frame_cmd(f.data()), 0x21);
    EXPECT_EQ(open(f), AUTH_OK);
    ASSERT_EQ(body_len_, 6);
    EXPECT_EQ(auth_replay_highest(&replay_), 1U);
    // The counter sits little-endian before the tag.
    EXPECT_EQ(f[8 + 6], 1);
    EXPECT_EQ(f[8 + 7] | f[8 + 8] | f[8 + 9], 0);
}

// Computes the tag again from its parts, without auth_seal, so that a change of the authenticated
// layout shows up even if sealing and opening still agree with each other.
TEST_F(Sealed, TagIsTheTruncatedHmacOverDomainTopicAndFrame)
{
    const Bytes f = seal(7, {0xAB});
    Bytes msg = bytes_of("mparse-auth-1");
    // The topic's length goes in ahead of the topic as one byte, 16 for kTopic. It fixes where the
    // topic ends and the frame begins, and it cannot express a topic of 256 bytes.
    msg.push_back(static_cast<std::uint8_t>(std::strlen(kTopic)));
    msg.insert(msg.end(), kTopic, kTopic + std::strlen(kTopic));
    // The last 10 bytes are the 8-byte tag and the 2-byte CRC, and neither can be part of the
    // tag's own input. Header, body and counter all are.
    msg.insert(msg.end(), f.begin(), f.end() - 10);
    std::uint8_t mac[AUTH_SHA256_SIZE];
    auth_hmac_sha256(kTestKey.data(), kTestKey.size(), msg.data(), msg.size(), mac);
    EXPECT_EQ(hex(f.data() + f.size() - 10, 8), hex(mac, 8));
}

TEST_F(Sealed, EveryChangedByteIsABadTag)
{
    const Bytes f = seal(5, {1, 2, 3, 4});
    // The frame is 26 bytes, so this visits bytes 0 to 23 and leaves out the CRC, which restamp
    // would overwrite anyway.
    for (std::size_t at = 0; at + 2 < f.size(); ++at) {
        if (at == 3 || at == 4) {
            continue;  // LEN: a changed LEN is not a frame of this length
        }
        Bytes g = f;
        g[at] ^= 0x01;
        restamp(&g);
        const auth_replay_t before = replay_;
        const auth_result_t r = open(g);
        // A change in the first three bytes may be caught by the frame check before the tag is
        // looked at. From byte 5 on, only a bad tag is accepted as the reason.
        EXPECT_TRUE(r == AUTH_BAD_TAG || (at < 3 && r == AUTH_NOT_A_FRAME)) << "byte " << at;
        // Bytes 12 to 15 are the counter, so some of these frames carry a counter the window has
        // not seen. It must stay as it was, since the counter of a forged frame means nothing.
        EXPECT_TRUE(before.highest == replay_.highest && before.seen == replay_.seen &&
                    before.floor == replay_.floor);
        EXPECT_EQ(body_, nullptr);
        EXPECT_EQ(body_len_, -7);
    }
    // The unchanged frame still opens, which shows that the changes caused the refusals and that
    // none of them used up counter 5.
    EXPECT_EQ(open(f), AUTH_OK);
}

// All the forged or malformed frames come before the first accepted open of f. If one of them
// touched the window, f would no longer open with AUTH_OK.
TEST_F(Sealed, RefusalsEachWithItsReason)
{
    const Bytes f = seal(3, {9, 9});
    Bytes bad_crc = f;
    bad_crc.back() ^= 0xFF;
    EXPECT_EQ(open(bad_crc), AUTH_NOT_A_FRAME);
    std::uint8_t plain[PROTOCOL_MAX_FRAME_LEN];
    const std::uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const int n = build_frame(0x21, 0x80, payload, 11, plain, sizeof plain);
    // 8 header bytes, 11 payload bytes and 2 CRC bytes make 21, one less than the 22 that an empty
    // body needs with its counter and tag.
    EXPECT_EQ(open(Bytes(plain, plain + n)), AUTH_TOO_SHORT) << "a valid 21-byte frame";
    const int m = build_frame(0x21, 0x80, payload, 11, plain, sizeof plain);
    Bytes ordinary(plain, plain + m);
    // One more payload byte brings the frame to 22 bytes. With LEN and CRC renewed it is a proper
    // frame of the smallest sealed size, so the refusal has to come from the tag.
    ordinary.insert(ordinary.begin() + 8, 0x00);
    protocol_put_le16(ordinary.data() + 3, static_cast<std::uint16_t>(ordinary.size()));
    restamp(&ordinary);
    EXPECT_EQ(open(ordinary), AUTH_BAD_TAG) << "an ordinary 22-byte frame";
    EXPECT_EQ(open(f, "agri/valve/8/cmd"), AUTH_BAD_TAG) << "sealed for another topic";
    auth_key_t other{};
    const Bytes other_secret(32, 0x5A);
    ASSERT_EQ(auth_key_init(&other, other_secret.data(), other_secret.size()), 0);
    std::uint8_t out[PROTOCOL_MAX_FRAME_LEN];
    const int k = auth_seal(&other, kTopic, static_cast<std::int32_t>(std::strlen(kTopic)), 1, 2, 4,
                            nullptr, 0, out, sizeof out);
    EXPECT_EQ(open(Bytes(out, out + k)), AUTH_BAD_TAG) << "sealed with another key";
    EXPECT_EQ(open(f), AUTH_OK);
    EXPECT_EQ(open(f), AUTH_DUPLICATE) << "the same command again (a QoS 1 redelivery)";
    // f was accepted above, so AUTH_BAD_ARGUMENT here, and not AUTH_DUPLICATE, shows that
    // arguments are checked first. kTopic is far shorter than 256 bytes, so the length has to be
    // refused before the topic is read.
    EXPECT_EQ(auth_open(&key_, kTopic, 256, f.data(), static_cast<std::int32_t>(f.size()), &replay_,
                        &body_, &body_len_),
              AUTH_BAD_ARGUMENT);
    EXPECT_EQ(auth_open(&key_, kTopic, 3, f.data(), -1, &replay_, &body_, &body_len_),
              AUTH_BAD_ARGUMENT);
    EXPECT_EQ(auth_open(nullptr, kTopic, 3, f.data(), 3, &replay_, &body_, &body_len_),
              AUTH_BAD_ARGUMENT);
}

// The frame with a byte added to its body and its LEN, tag and CRC made anew
// with the test key: genuine in every byte, and one byte longer.
Bytes lengthened(const Bytes& f)
{
    Bytes g = f;
    // The new byte goes in at the start of the body, so the counter keeps its value and its
    // distance from the end. Every frame made from f therefore carries the same counter as f.
    g.insert(g.begin() + PROTOCOL_HEADER_SIZE, 0x5A);
    protocol_put_le16(g.data() + 3, static_cast<std::uint16_t>(g.size()));
    Bytes msg = bytes_of("mparse-auth-1");
    msg.push_back(static_cast<std::uint8_t>(std::strlen(kTopic)));
    msg.insert(msg.end(), kTopic, kTopic + std::strlen(kTopic));
    msg.insert(msg.end(), g.begin(), g.end() - 10);
    std::uint8_t mac[AUTH_SHA256_SIZE];
    auth_hmac_sha256(kTestKey.data(), kTestKey.size(), msg.data(), msg.size(), mac);
    std::memcpy(g.data() + g.size() - 10, mac, 8);
    restamp(&g);
    return g;
}

// A frame is at most 300 bytes: a correctly tagged 301-byte one is not a
// frame, while the same making of a 300-byte one opens.
TEST_F(Sealed, CorrectlyTaggedFrameOver300BytesIsNotAFrame)
{
    // 277 body bytes plus the 22 of overhead give 299, leaving room to lengthen once to the limit
    // and once past it. auth_seal does not make a frame of 301 bytes itself.
    const Bytes f299 = seal(4, Bytes(PROTOCOL_MAX_FRAME_LEN - 1 - AUTH_MIN_FRAME, 0x33));
    ASSERT_EQ(f299.size(), static_cast<std::size_t>(PROTOCOL_MAX_FRAME_LEN - 1));
    const Bytes f300 = lengthened(f299);
    const Bytes f301 = lengthened(f300);
    ASSERT_EQ(f301.size(), static_cast<std::size_t>(PROTOCOL_MAX_FRAME_LEN + 1));
    // protocol_verify accepts the 301 bytes, so the limit of 300 is enforced by the open and not
    // by the LEN or CRC check.
    ASSERT_TRUE(protocol_verify(f301.data(), static_cast<std::uint16_t>(f301.size())))
        << "its LEN and CRC hold";
    EXPECT_EQ(open(f301), AUTH_NOT_A_FRAME);
    EXPECT_EQ(body_, nullptr);
    EXPECT_EQ(auth_replay_highest(&replay_), 0U) << "the window untouched";
    // f300 and f301 share counter 4. Had the refused frame been recorded, this one would come back
    // as a duplicate.
    EXPECT_EQ(open(f300), AUTH_OK) << "the same making, 300 bytes";
    EXPECT_EQ(body_len_, PROTOCOL_MAX_FRAME_LEN - AUTH_MIN_FRAME);
}

// The window: anything above the highest, or among the highest and the 63
// below it, above the floor and unseen. A refused counter is a duplicate when
// the window recorded it; else spent once the key is, else too old.
TEST_F(Sealed, ReplayWindow)
{
    struct Step {
        std::uint32_t counter;
        auth_result_t expected;
    };
    // Each row depends on the window left by the rows before it, so a row cannot be moved or
    // dropped alone. Near the end, accepting 0xFFFFFFFF puts 0xFFFFFFBF 64 behind: it leaves the
    // window and changes from duplicate to spent, while 0xFFFFFFC0, 63 behind, is still a
    // duplicate.
    const Step steps[] = {
        {0, AUTH_TOO_OLD},  // the floor of a new device
        {1, AUTH_OK},
        {1, AUTH_DUPLICATE},
        {10, AUTH_OK},
        {12, AUTH_OK},
        {11, AUTH_OK},  // 10, 12, 11: the window shifts by exactly the jump
        {11, AUTH_DUPLICATE},
        {5, AUTH_OK},
        {5, AUTH_DUPLICATE},
        {9, AUTH_OK},
        {100, AUTH_OK},
        {37, AUTH_OK},       // 63 behind: the window's last counter
        {36, AUTH_TOO_OLD},  // 64 behind
        {99, AUTH_OK},
        {100, AUTH_DUPLICATE},
        {164, AUTH_OK},  // a jump of exactly 64 forgets everything before
        {100, AUTH_TOO_OLD},
        {101, AUTH_OK},
        {164, AUTH_DUPLICATE},
        {200, AUTH_OK},
        {137, AUTH_OK},
        {136, AUTH_TOO_OLD},
        {0xFFFFFFBFU, AUTH_OK},  // the last highest of a key that is not spent
        {0xFFFFFFBFU, AUTH_DUPLICATE},
        {0xFFFFFFC0U, AUTH_OK},         // now spent: fewer than 64 counters left
        {5, AUTH_KEY_SPENT},            // spent from the highest AUTH_COUNTER_SPENT itself
        {0xFFFFFFBFU, AUTH_DUPLICATE},  // still recorded: a duplicate first
        {0xFFFFFFFFU, AUTH_OK},
        {0xFFFFFFC0U, AUTH_DUPLICATE},
        {0xFFFFFFC1U, AUTH_OK},  // fresh counters still open a spent key
        {0xFFFFFFBFU, AUTH_KEY_SPENT},
        {0xFFFFFFFFU, AUTH_DUPLICATE},
        {5, AUTH_KEY_SPENT},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(open(seal(s.counter, {})), s.expected) << "counter " << s.counter;
    }
    EXPECT_EQ(auth_replay_highest(&replay_), 0xFFFFFFFFU);
    EXPECT_NE(auth_replay_spent(&replay_), 0);
    auth_replay_init(&replay_, AUTH_COUNTER_SPENT - 1);
    EXPECT_EQ(auth_replay_spent(&replay_), 0) << "the last highest of a key that is not spent";
    auth_replay_init(&replay_, AUTH_COUNTER_SPENT);
    EXPECT_NE(auth_replay_spent(&replay_), 0) << "spent at AUTH_COUNTER_SPENT";
}

// A plain model of the window: every accepted counter in a set, the floor and
// the highest beside it; no bits, no shifts.
class WindowModel {
  public:
    explicit WindowModel(std::uint32_t floor) : floor_(floor), highest_(floor) {}

    auth_result_t open(std::uint32_t c)
    {
        // The first test also guards the subtraction, which is unsigned and would wrap if c were
        // above highest_. With highest_ at 100, 37 is inside and 36 is outside.
        const bool in_window = c > highest_ || highest_ - c <= 63;
        if (c > floor_ && in_window && accepted_.count(c) == 0) {
            accepted_.insert(c);
            highest_ = c > highest_ ? c : highest_;
            return AUTH_OK;
        }
        // Above the floor and in the window but not accepted just now leaves one case: c is
        // already in the set. This has to come before the spent test, because a recorded counter
        // is reported as a duplicate even when the key is spent.
        if (c > floor_ && in_window) {
            return AUTH_DUPLICATE;
        }
        return highest_ >= 0xFFFFFFC0U ? AUTH_KEY_SPENT : AUTH_TOO_OLD;
    }

  private:
    std::uint32_t floor_;
    std::uint32_t highest_;
    // Never pruned: old counters are kept out by the distance test, not by being forgotten here.
    std::set<std::uint32_t> accepted_;
};

// The window against the model on random walks: steps ahead of the highest
// of every size around 64, counters just behind it and around the floor,
// near 2^32 too.
TEST_F(Sealed, WindowAgreesWithThePlainModel)
{
    std::mt19937 rng(20261231);  // NOLINT(cert-msc32-c,cert-msc51-cpp): reproducible walks
    const std::uint32_t starts[] = {0, 1000, 0xFFFFFF00U};
    for (const std::uint32_t start : starts) {
        auth_replay_init(&replay_, start);
        WindowModel model(start);
        std::uint32_t highest = start;
        for (int i = 0; i < 3000; ++i) {
            const int kind = static_cast<int>(rng() % 4);
            // 0 to 69 reaches a few steps past both 63 and 64, the two distances where the
            // window's answer changes.
            const auto delta = static_cast<std::uint32_t>(rng() % 70);
            std::uint32_t c = highest;
            // When the step would pass 2^32 - 1, none of the branches applies and c stays at
            // highest, so the walk replays the highest counter instead of wrapping.
            if (kind == 0 && highest <= 0xFFFFFFFFU - delta) {
                c = highest + delta;
            } else if (kind == 1 || kind == 2) {
                c = highest >= delta ? highest - delta : 0;
            } else if (kind == 3) {
                // Tries the floor itself and the 69 counters above it, however far the walk has
                // moved on. The largest start, 0xFFFFFF00, leaves room for this without overflow.
                c = start + delta;
            }
            const auth_result_t want = model.open(c);
            ASSERT_EQ(open(seal(c, {})), want)
                << "start " << start << " step " << i << " counter " << c;
            // Follows the highest accepted counter outside the model, using the model's verdict,
            // so that the next step is chosen around the real edge of the window.
            highest = want == AUTH_OK && c > highest ? c : highest;
        }
    }
}

// Bits below the start stand for "before the start", never for "accepted".
TEST_F(Sealed, TheFloorIsTooOldNeverADuplicate)
{
    auth_replay_init(&replay_, 50);
    EXPECT_EQ(auth_replay_spent(&replay_), 0);
    EXPECT_EQ(open(seal(50, {})), AUTH_TOO_OLD);
    EXPECT_EQ(open(seal(49, {})), AUTH_TOO_OLD) << "inside the window's bits, below the floor";
    EXPECT_EQ(open(seal(3, {})), AUTH_TOO_OLD);
    EXPECT_EQ(open(seal(51, {})), AUTH_OK);
    EXPECT_EQ(open(seal(51, {})), AUTH_DUPLICATE);
    EXPECT_EQ(open(seal(50, {})), AUTH_TOO_OLD);
}

// The floor refuses on its own, whatever the window's bits say: a window
// with highest and floor but its bits cleared (no device writes one; the
// record's decoder refuses it) must not make the floor fresh again.
TEST_F(Sealed, TheFloorRefusesEvenWithItsBitsCleared)
{
    replay_.highest = 100;
    replay_.floor = 100;
    replay_.seen = 0;
    EXPECT_EQ(open(seal(100, {})), AUTH_TOO_OLD) << "the floor itself";
    EXPECT_EQ(open(seal(99, {})), AUTH_TOO_OLD) << "below the floor";
    // A counter above the highest must still open, so the two refusals before it come from the
    // floor and not from a window that refuses everything.
    EXPECT_EQ(open(seal(101, {})), AUTH_OK);
    EXPECT_EQ(open(seal(100, {})), AUTH_TOO_OLD) << "still the floor, now 1 behind";
}

// The counted open names the counter of every genuine command, fresh or a
// copy, so that the device can answer a copy; a forged one names nothing.
TEST_F(Sealed, CountedOpenNamesTheCounterOfEveryGenuineCommand)
{
    auth_replay_init(&replay_, 10);
    // Passes the counter pointer straight through, so that the null case below can use the same
    // call.
    const auto open_counted = [&](const Bytes& f, std::uint32_t* counter) {
        return auth_open_counted(&key_, kTopic, static_cast<std::int32_t>(std::strlen(kTopic)),
                                 f.data(), static_cast<std::int32_t>(f.size()), &replay_, &body_,
                                 &body_len_, counter);
    };
    struct Case {
        const char* what;
        Bytes frame;
        auth_result_t want;
        std::uint32_t counter;
    };
    Bytes forged = seal(12, {1});
    // Byte 8 is the first byte of the body. The counter in the frame still reads 12, yet the call
    // must not report it, because the tag no longer holds.
    forged[8] ^= 1;
    restamp(&forged);
    // The rows run in order on one window, and the copy is a duplicate only because the fresh row
    // was accepted before it. 0xC0FFEE is the value the counter is preset to, so the last row
    // expects it unchanged.
    const Case cases[] = {
        {"fresh", seal(12, {1}), AUTH_OK, 12},
        {"its copy", seal(12, {1}), AUTH_DUPLICATE, 12},
        {"at the floor", seal(10, {}), AUTH_TOO_OLD, 10},
        {"a bad tag", forged, AUTH_BAD_TAG, 0xC0FFEE},
    };
    for (const Case& c : cases) {
        std::uint32_t counter = 0xC0FFEE;
        EXPECT_EQ(open_counted(c.frame, &counter), c.want) << c.what;
        EXPECT_EQ(counter, c.counter) << c.what;
    }
    const Bytes f = seal(13, {});
    EXPECT_EQ(open_counted(f, nullptr), AUTH_BAD_ARGUMENT);
    EXPECT_EQ(auth_replay_highest(&replay_), 12U) << "a refused call moved the window";
}

TEST_F(Sealed, RebootStartsAboveTheStoredCounter)
{
    // Stored every 8 accepts: 16 was stored, 19 accepted before the reboot.
    for (std::uint32_t c = 17; c <= 19; ++c) {
        ASSERT_EQ(open(seal(c, {})), AUTH_OK);
    }
    const Bytes captured = seal(20, {});
    // Discards what the window recorded and starts again with the highest at 16 + 8 = 24. Up to 8
    // accepts may have followed the stored value, so all of 17 to 24 have to count as used.
    auth_replay_resume(&replay_, 16, 8);
    EXPECT_EQ(auth_replay_highest(&replay_), 24U);
    EXPECT_EQ(open(seal(19, {})), AUTH_TOO_OLD) << "accepted before the reboot: cannot tell";
    // Counter 20 was never opened, yet it is refused: after a reboot it looks no different from
    // 19, which was. Losing such unused counters is the price of storing only every 8 accepts.
    EXPECT_EQ(open(captured), AUTH_TOO_OLD) << "counters up to stored + N stay used";
    EXPECT_EQ(open(seal(24, {})), AUTH_TOO_OLD);
    EXPECT_EQ(open(seal(25, {})), AUTH_OK);
}

// stored + N near 2^32 holds at the top instead of wrapping to a small
// counter that would make every old command fresh again.
TEST_F(Sealed, ResumeSaturatesAndTheKeyIsSpent)
{
    struct Case {
        std::uint32_t stored;
        std::uint32_t margin;
        std::uint32_t highest;
    };
    // 0xFFFFFFF0 + 0x20 would wrap to 0x10, so it is held at the top. Adding 0x0F lands exactly on
    // the top, and 0x0E stays one below it. A margin of 0 leaves the stored value alone.
    const Case cases[] = {
        {0xFFFFFFF0U, 0x20U, 0xFFFFFFFFU},
        {0xFFFFFFF0U, 0x0FU, 0xFFFFFFFFU},
        {0xFFFFFFF0U, 0x0EU, 0xFFFFFFFEU},
        {0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU},
        {7, 0, 7},
    };
    for (const Case& c : cases) {
        auth_replay_resume(&replay_, c.stored, c.margin);
        EXPECT_EQ(auth_replay_highest(&replay_), c.highest) << c.stored << " + " << c.margin;
    }
    auth_replay_resume(&replay_, 0xFFFFFFF0U, 0x20U);
    EXPECT_EQ(open(seal(5, {})), AUTH_KEY_SPENT);
    // The floor is now the largest counter there is, so nothing can lie above it and this key
    // opens no further command.
    EXPECT_EQ(open(seal(0xFFFFFFFFU, {})), AUTH_KEY_SPENT);
    auth_replay_resume(&replay_, 0xFFFFFFF0U, 0x0EU);
    // With the highest at 0xFFFFFFFE one counter is left, and it still opens although the key
    // already counts as spent.
    EXPECT_EQ(open(seal(0xFFFFFFFFU, {})), AUTH_OK);
}

// Two senders, each with its own sequence counter: nothing shared.
TEST_F(Sealed, SealRUsesTheCallersSequenceCounter)
{
    std::uint8_t seq_a = 255;
    std::uint8_t seq_b = 9;
    std::uint8_t out[PROTOCOL_MAX_FRAME_LEN];
    const auto topic_len = static_cast<std::int32_t>(std::strlen(kTopic));
    const std::uint8_t body[] = {0x22, 0x0D, 0x0A};
    // The frame carries the sequence number as it was before the call, and the caller's variable
    // moves on by one after a successful seal: 255 goes into the frame and 0 is left behind.
    int n = auth_seal_r(&key_, &seq_a, kTopic, topic_len, 0x21, 0x80, 1, body, 3, out, sizeof out);
    ASSERT_EQ(n, AUTH_MIN_FRAME + 3);
    EXPECT_EQ(protocol_frame_seq(out), 255);
    EXPECT_EQ(open(Bytes(out, out + n)), AUTH_OK);
    n = auth_seal_r(&key_, &seq_b, kTopic, topic_len, 0x21, 0x80, 2, body, 3, out, sizeof out);
    ASSERT_EQ(n, AUTH_MIN_FRAME + 3);
    EXPECT_EQ(protocol_frame_seq(out), 9);
    EXPECT_EQ(open(Bytes(out, out + n)), AUTH_OK);
    EXPECT_EQ(seq_a, 0) << "255 wraps to 0";
    EXPECT_EQ(seq_b, 10);

    std::uint8_t canary[PROTOCOL_MAX_FRAME_LEN];
    std::memset(canary, 0xC5, sizeof canary);
    // Filled with a known pattern first, so that the comparison at the end shows whether a refused
    // call wrote anywhere in the buffer.
    std::memcpy(out, canary, sizeof out);
    EXPECT_EQ(auth_seal_r(&key_, nullptr, kTopic, topic_len, 1, 2, 3, body, 3, out, sizeof out),
              -1);
    // A 3-byte body needs 25 bytes and only 24 are offered. The refusal must come before the
    // sequence counter moves or any output is written.
    EXPECT_EQ(
        auth_seal_r(&key_, &seq_b, kTopic, topic_len, 1, 2, 3, body, 3, out, AUTH_MIN_FRAME + 2),
        -1);
    EXPECT_EQ(seq_b, 10) << "a refused seal used a sequence number";
    EXPECT_EQ(std::memcmp(out, canary, sizeof out), 0) << "a refused seal wrote";
}

TEST_F(Sealed, SealRefusesWhatCannotBeAFrame)
{
    // 8 bytes more than the largest frame, so the 301 bytes of an oversized body would fit. Its
    // refusal is then due to the body limit and not to a small buffer.
    std::uint8_t out[PROTOCOL_MAX_FRAME_LEN + 8];
    const Bytes body(AUTH_MAX_BODY + 1, 0x11);
    const auto topic_len = static_cast<std::int32_t>(std::strlen(kTopic));
    EXPECT_EQ(auth_seal(&key_, kTopic, topic_len, 1, 2, 3, body.data(), AUTH_MAX_BODY + 1, out,
                        sizeof out),
              -1);
    EXPECT_EQ(
        auth_seal(&key_, kTopic, topic_len, 1, 2, 3, body.data(), AUTH_MAX_BODY, out, sizeof out),
        PROTOCOL_MAX_FRAME_LEN);
    EXPECT_EQ(auth_seal(&key_, kTopic, topic_len, 1, 2, 3, body.data(), 4, out, AUTH_MIN_FRAME + 3),
              -1);
    EXPECT_EQ(auth_seal(&key_, kTopic, 256, 1, 2, 3, body.data(), 4, out, sizeof out), -1);
    EXPECT_EQ(auth_seal(&key_, nullptr, 1, 1, 2, 3, body.data(), 4, out, sizeof out), -1);
    const std::string longest(AUTH_MAX_TOPIC, 't');
    // The longest topic together with a null, empty body: both extremes must seal to the 22-byte
    // minimum and open again under the same topic.
    const int n =
        auth_seal(&key_, longest.c_str(), AUTH_MAX_TOPIC, 1, 2, 3, nullptr, 0, out, sizeof out);
    ASSERT_EQ(n, AUTH_MIN_FRAME);
    EXPECT_EQ(open(Bytes(out, out + n), longest.c_str()), AUTH_OK);
}

TEST(AuthKey, SecretLengthsAndWipe)
{
    // 65 bytes long, so even the call with a length that is too large points at real memory.
    // Lengths 16 and 64 are accepted, while 15 and 65 are refused.
    const Bytes secret(65, 0x42);
    auth_key_t k{};
    EXPECT_EQ(auth_key_init(&k, secret.data(), 15), -1);
    EXPECT_EQ(auth_key_init(&k, secret.data(), 65), -1);
    EXPECT_EQ(auth_key_init(nullptr, secret.data(), 16), -1);
    EXPECT_EQ(auth_key_init(&k, nullptr, 16), -1);
    ASSERT_EQ(auth_key_init(&k, secret.data(), 16), 0);
    ASSERT_EQ(auth_key_init(&k, secret.data(), 64), 0);
    auth_key_wipe(&k);
    const auth_key_t zero{};
    // Compares the whole object with a zeroed one, so a wipe that skipped any field holding key
    // material would fail here.
    EXPECT_EQ(std::memcmp(&k, &zero, sizeof k), 0);
    auth_key_wipe(nullptr);
}

}  // namespace
