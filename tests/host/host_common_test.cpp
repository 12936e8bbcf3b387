// The host tools' shared library: hex digits, JSON strings and key files.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mparse/auth.h"
#include "mparse/host/key_file.h"
#include "mparse/host/text.h"

namespace {

using mparse::host::from_hex;
using mparse::host::hex;
using mparse::host::hex_value;
using mparse::host::json_string;
using mparse::host::load_key_file;
using mparse::host::read_key_file;

using Bytes = std::vector<std::uint8_t>;

// The table sets the ends of the three digit ranges beside the characters just outside them: '/'
// and ':' around 0-9, '`' and 'g' around a-f, '@' and 'G' around A-F. Bytes with the top bit set
// are negative where char is signed, and '\xb0' is '0' with that bit added, so a lookup that
// dropped the bit would wrongly take it for a digit.
TEST(HostText, HexValueOfEachDigitAndItsNeighbours)
{
    const struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0},  {'9', 9},     {'a', 10},    {'f', 15},    {'A', 10},  {'F', 15},
        {'5', 5},  {'c', 12},    {'D', 13},    {'/', -1},    {':', -1},  {'`', -1},
        {'g', -1}, {'@', -1},    {'G', -1},    {' ', -1},    {'\0', -1}, {'x', -1},
        {'-', -1}, {'\x80', -1}, {'\xb0', -1}, {'\xff', -1},
    };
    for (const auto& c : cases) {
        // The cast prints the character's code, since NUL or a byte above ASCII would be
        // unreadable in a failure message.
        EXPECT_EQ(hex_value(c.c), c.value) << "character " << static_cast<int>(c.c);
    }
    // 0-9, a-f and A-F, nothing else among the 256 values of a char.
    int digits = 0;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and never end the
    // loop.
    for (int b = 0; b < 256; ++b) {
        digits += hex_value(static_cast<char>(b)) >= 0 ? 1 : 0;
    }
    EXPECT_EQ(digits, 22);
}

TEST(HostText, HexIsLowerCaseTwoDigitsAByte)
{
    // The values cover a kept leading zero (0x01 gives "01"), the step from digit to letter (0x09,
    // 0x0A) and the sign bit's edge (0x7F, 0x80).
    const Bytes b = {0x00, 0x01, 0x09, 0x0A, 0x10, 0x7F, 0x80, 0xAB, 0xF0, 0xFF};
    EXPECT_EQ(hex(b.data(), b.size()), "0001090a107f80abf0ff");
    EXPECT_EQ(hex(b.data(), 0), "");
    EXPECT_EQ(hex(b.data() + 7, 1), "ab");
}

TEST(HostText, EveryByteRoundTrips)
{
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Values run down from 255 while the index runs up, so a result built from positions
        // instead of contents would not compare equal.
        all[i] = static_cast<std::uint8_t>(255 - i);
    }
    const std::string text = hex(all.data(), all.size());
    ASSERT_EQ(text.size(), 512u);
    // The three old bytes show that from_hex replaces what the vector held: appending would leave
    // 259 bytes and fail the comparison.
    Bytes back = {1, 2, 3};
    std::size_t bad_at = 99;
    ASSERT_TRUE(from_hex(text, &back, &bad_at));
    EXPECT_EQ(back, all);

    // Upper case reads as well, and nothing is no bytes.
    ASSERT_TRUE(from_hex("00ABcdEf9F", &back, &bad_at));
    EXPECT_EQ(back, (Bytes{0x00, 0xAB, 0xCD, 0xEF, 0x9F}));
    ASSERT_TRUE(from_hex("", &back, &bad_at));
    EXPECT_TRUE(back.empty());
}

TEST(HostText, FromHexRefusesWithThePlaceOfTheFault)
{
    // bad_at is a zero-based index into the text. When the digits are all good but their count is
    // odd, it is the text's length: "abcde" gives 5. A bad character takes precedence, so "abcdg",
    // also five long, gives 4. The literals for the NUL and UTF-8 cases are split so that the
    // digit after an escape is not read as part of it.
    const struct {
        const char* name;
        std::string text;
        std::size_t bad_at;
    } cases[] = {
        {"one digit", "0", 1},
        {"odd count", "abcde", 5},
        {"second digit of a pair", "0g", 1},
        {"first digit of a pair", "g0", 0},
        {"in the last pair", "0011z2", 4},
        {"leading space", " 00", 0},
        {"trailing space", "00 ", 2},
        {"trailing newline", "00\n", 2},
        {"0x prefix", "0x00", 1},
        {"sign", "+1", 0},
        {"NUL byte",
         std::string("12\0"
                     "4",
                     4),
         2},
        {"UTF-8 letter",
         "1\xc3\xa4"
         "1",
         1},
        {"odd count and a bad character: the character", "abcdg", 4},
    };
    for (const auto& c : cases) {
        // Both outputs start with values that no case expects, so a refusal has to set the
        // position and empty the vector, even after good pairs as in "0011z2".
        Bytes out = {0xEE};
        std::size_t bad_at = 12345;
        EXPECT_FALSE(from_hex(c.text, &out, &bad_at)) << c.name;
        EXPECT_EQ(bad_at, c.bad_at) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

TEST(HostText, JsonStringEscapesQuotesBackslashesAndEveryNonPrintableByte)
{
    const struct {
        const char* name;
        std::string text;
        const char* json;
    } cases[] = {
        {"empty", "", R"("")"},
        {"plain", "fleet/pump-17/cmd", R"("fleet/pump-17/cmd")"},
        {"quote", "a\"b", R"("a\"b")"},
        {"backslash", "a\\b", R"("a\\b")"},
        {"backslash before a quote", "\\\"", R"("\\\"")"},
        {"NUL inside", std::string("a\0b", 3), R"("a\u0000b")"},
        {"newline and tab", "\n\t", R"("\u000a\u0009")"},
        {"last control byte", "\x1f", R"("\u001f")"},
        {"space and tilde kept", " ~", R"(" ~")"},
        {"DEL", "\x7f", R"("\u007f")"},
        {"bytes above ASCII", "\x80\xff", R"("\u0080\u00ff")"},
        {"UTF-8 as its bytes", "\xc3\xa4", R"("\u00c3\u00a4")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.text), c.json) << c.name;
    }
    // Each of the 256 bytes alone: only printable ASCII stays as it is.
    for (int b = 0; b < 256; ++b) {
        // The count-and-character constructor makes a one-byte string even for NUL, which a C
        // string would turn into an empty one.
        const std::string one(1, static_cast<char>(b));
        const std::string got = json_string(one);
        const bool kept = b >= 0x20 && b < 0x7F && b != '"' && b != '\\';
        EXPECT_EQ(got.size(), kept ? 3u : (b == '"' || b == '\\' ? 4u : 8u)) << "byte " << b;
    }
}

// A test key, named as such: never a real device's. 33 bytes, 66 digits.
const char kTestKeyHex[] = "54455354204b4559204f4e4c592c206e6f7420666f722061206465766963652121";
// The bytes of kTestKeyHex, written out by hand so that the expected key does not come from the
// parser under test. Change both together.
const Bytes kTestKey = {0x54, 0x45, 0x53, 0x54, 0x20, 0x4b, 0x45, 0x59, 0x20, 0x4f, 0x4e,
                        0x4c, 0x59, 0x2c, 0x20, 0x6e, 0x6f, 0x74, 0x20, 0x66, 0x6f, 0x72,
                        0x20, 0x61, 0x20, 0x64, 0x65, 0x76, 0x69, 0x63, 0x65, 0x21, 0x21};

// Gives each test a folder of its own. file() and path() record every name they hand out in made_,
// and TearDown removes exactly those, so a test that creates an entry some other way leaves the
// folder behind.
class KeyFile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X's in place, so the string must be writable, and dir_ is set
        // only once the call has succeeded.
        std::string templ = ::testing::TempDir() + "mparse_key_file_XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr) << std::strerror(errno);
        dir_ = templ;
    }
    void TearDown() override
    {
        // An entry may be a file, a FIFO, a folder or a name never created, so both removals are
        // tried and failures ignored. The folder goes last because rmdir takes only an empty one.
        for (const std::string& p : made_) {
            (void)unlink(p.c_str());
            (void)rmdir(p.c_str());
        }
        (void)rmdir(dir_.c_str());
    }

    // A file in the test's folder with this text and mode.
    std::string file(const std::string& name, const std::string& text, mode_t mode = 0600)
    {
        std::string made = dir_ + "/" + name;
        // O_EXCL makes a name used twice in one test fail here instead of overwriting the earlier
        // file.
        const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << made << ": " << std::strerror(errno);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            // The mode is set on the open descriptor because open() filters its mode through the
            // umask: under 022, 0666 would become 0644. Setting it after the write also lets a
            // 0400 file be filled.
            EXPECT_EQ(fchmod(fd, mode), 0);
            (void)close(fd);
        }
        made_.push_back(made);
        return made;
    }

    // Reserves a name for clean-up but creates nothing; the caller makes the entry or leaves it
    // missing.
    std::string path(const std::string& name)
    {
        made_.push_back(dir_ + "/" + name);
        return made_.back();
    }

    // The reason read_key_file gives; on a refusal, checks that it hands
    // back no byte and that its reason holds no digit of the key's text.
    std::string read(const std::string& p, Bytes* got, const std::string& key_text = "")
    {
        std::uint8_t secret[AUTH_KEY_MAX];
        // The fill pattern lets the refusal branch tell an untouched buffer from one that was
        // written to.
        std::memset(secret, 0xA5, sizeof secret);
        // 999 fails the checks of both branches, so read_key_file has to set the length on success
        // and on refusal.
        std::size_t len = 999;
        std::string why = read_key_file(p.c_str(), secret, &len);
        if (why.empty()) {
            EXPECT_GE(len, static_cast<std::size_t>(AUTH_KEY_MIN));
            EXPECT_LE(len, static_cast<std::size_t>(AUTH_KEY_MAX));
            got->assign(secret, secret + len);
        } else {
            EXPECT_EQ(len, 0u) << why;
            // Untouched, or wiped: either way all one value, no byte of the key.
            for (const std::uint8_t b : secret) {
                EXPECT_TRUE(b == secret[0] && (b == 0xA5 || b == 0))
                    << "a refused key file left bytes behind: " << why;
            }
            // The guard matters for the default empty text: searching for an empty string succeeds
            // at position 0, which would fail every refusal. Eight digits are the key's first four
            // bytes.
            if (key_text.size() >= 8) {
                EXPECT_EQ(why.find(key_text.substr(0, 8)), std::string::npos) << why;
            }
            got->clear();
        }
        return why;
    }

    std::string dir_;
    std::vector<std::string> made_;
};

TEST_F(KeyFile, ReadsTheKeyWithWhiteSpaceAround)
{
    Bytes got;
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"bare", kTestKeyHex},
        {"newline", std::string(kTestKeyHex) + "\n"},
        {"white space around", std::string(" \t\r\n") + kTestKeyHex + "\r\n \t"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The running number keeps names distinct, as file() refuses to create one twice.
        const std::string p = file("good" + std::to_string(n++) + ".key", c.text);
        EXPECT_EQ(read(p, &got), "") << c.name;
        EXPECT_EQ(got, kTestKey) << c.name;
    }
}

TEST_F(KeyFile, SixteenToSixtyFourBytes)
{
    const struct {
        std::size_t bytes;
        bool taken;
    } cases[] = {{15, false}, {16, true}, {17, true}, {63, true}, {64, true}, {65, false}};
    for (const auto& c : cases) {
        Bytes key(c.bytes);
        for (std::size_t i = 0; i < key.size(); ++i) {
            // A step of 7 modulo 256 gives each of up to 65 bytes a different value, so a lost or
            // swapped byte shows. It passes through zero at index 28 (60 + 196 = 256), so the
            // longer keys also hold a zero byte.
            key[i] = static_cast<std::uint8_t>(0x3C + 7 * i);
        }
        const std::string text = hex(key.data(), key.size());
        Bytes got;
        const std::string why =
            read(file("len" + std::to_string(c.bytes) + ".key", text + "\n"), &got, text);
        if (c.taken) {
            EXPECT_EQ(why, "") << c.bytes << " bytes";
            EXPECT_EQ(got, key) << c.bytes << " bytes";
        } else {
            EXPECT_NE(why.find("does not hold a key"), std::string::npos) << c.bytes << ": " << why;
        }
    }
}

TEST_F(KeyFile, RefusesTextThatIsNoKey)
{
    // Each case spoils a good 66-digit key in one way. The replaced digits keep the length, and
    // "0x" keeps the count even, so the bad character alone must cause the refusal. The breaks at
    // 32 fall between two pairs, where a parser skipping white space between bytes would accept
    // them.
    const std::string key(kTestKeyHex);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"white space only", " \n\t\n"},
        {"odd digit count", key + "5"},
        {"a letter that is no digit", key.substr(0, 20) + "g" + key.substr(21)},
        {"first digit bad", "x" + key.substr(1)},
        {"last digit bad", key.substr(0, key.size() - 1) + "z"},
        {"space inside", key.substr(0, 32) + " " + key.substr(32)},
        {"newline inside", key.substr(0, 32) + "\n" + key.substr(32)},
        {"0x prefix", "0x" + key},
        {"two keys", key + "\n" + key},
        {"a NUL after it", key + std::string(1, '\0')},
        {"a comment after it", key + " # the pump's key"},
    };
    int n = 0;
    for (const auto& c : cases) {
        Bytes got;
        // The unspoiled key is passed for the leak check, so its opening digits are looked for
        // even where the case changed them.
        const std::string why = read(file("bad" + std::to_string(n++) + ".key", c.text), &got, key);
        EXPECT_NE(why.find("does not hold a key"), std::string::npos) << c.name << ": " << why;
    }
}

TEST_F(KeyFile, RefusesAFileOthersMayReadOrWrite)
{
    // The owner's bits may vary, but a single bit for group or others is enough for refusal,
    // execute alone (0610, 0601) included.
    const struct {
        mode_t mode;
        bool taken;
    } cases[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false}, {0620, false},
                 {0610, false}, {0604, false}, {0602, false}, {0601, false}, {0666, false}};
    for (const auto& c : cases) {
        Bytes got;
        // to_string writes the mode in decimal, so 0600 becomes "mode384.key"; the name only has
        // to be unique.
        const std::string why = read(
            file("mode" + std::to_string(c.mode) + ".key", kTestKeyHex, c.mode), &got, kTestKeyHex);
        if (c.taken) {
            EXPECT_EQ(why, "") << std::oct << c.mode;
            EXPECT_EQ(got, kTestKey) << std::oct << c.mode;
        } else {
            EXPECT_NE(why.find("may be read or written by others"), std::string::npos)
                << std::oct << c.mode << ": " << why;
        }
    }
}

TEST_F(KeyFile, RefusesWhatIsNoRegularFileAndWhatIsMissing)
{
    // Folder and FIFO get owner-only modes, so that their type, not their permissions, is what is
    // refused.
    const std::string folder = path("folder.key");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = path("fifo.key");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes got;
    // The FIFO has no writer: a reader that blocked would never return.
    EXPECT_NE(read(fifo, &got).find("is not a regular file"), std::string::npos);
    EXPECT_NE(read(folder, &got).find("is not a regular file"), std::string::npos);
    EXPECT_NE(read(path("none.key"), &got).find("cannot open the key file"), std::string::npos);
}

TEST_F(KeyFile, LoadPreparesTheKeyOrGivesTheSameReason)
{
    auth_key_t key;
    EXPECT_EQ(load_key_file(file("good.key", kTestKeyHex).c_str(), &key), "");
    // One more digit makes 67, an odd count.
    const std::string bad = file("bad.key", std::string(kTestKeyHex) + "0");
    Bytes got;
    const std::string why = load_key_file(bad.c_str(), &key);
    EXPECT_NE(why.find("does not hold a key"), std::string::npos) << why;
    // Both calls use the same path, so the reasons must be equal word for word, even if they name
    // the file.
    EXPECT_EQ(why, read(bad, &got));
    // The text is a good key, so only the mode 0644 can cause this refusal.
    const std::string open_to_all = file("open.key", kTestKeyHex, 0644);
    EXPECT_NE(load_key_file(open_to_all.c_str(), &key).find("may be read or written by others"),
              std::string::npos);
}

}  // namespace
