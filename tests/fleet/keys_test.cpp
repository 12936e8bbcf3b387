// Device ids and key derivation.
#include "mparse/fleet/keys.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>

#include "fleet_fixture.h"

namespace fleet_test {
namespace {

// Checks which strings pass as device ids, and that a master key gives a separate secret for each
// pair of version and id. The id table sits on both sides of the 64-character limit. The second
// test collects nine secrets in a set, compares them with those of a master one bit away, and ends
// with arguments that have to throw.
TEST(DeviceId, CharactersAndLengths)
{
    const struct {
        // A std::string and not a char pointer, so that a row can carry a NUL inside the id.
        std::string id;
        bool valid;
    } cases[] = {
        {"a", true},
        {std::string(64, 'z'), true},
        {"pump-17.site_B", true},
        {"", false},
        {std::string(65, 'z'), false},
        {"pump 17", false},
        {"pump/17", false},
        {"pump+", false},
        {"p\xc3\xa4mp", false},
        {std::string("p\0q", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_device_id(c.id), c.valid) << "'" << c.id << "'";
    }
}

// Each version and each device has its own key, and the check value is none
// of them; another master gives other keys.
TEST(DeviceKeys, OnePerDeviceAndVersion)
{
    const MasterKey master(kTestMaster, sizeof kTestMaster);
    std::set<std::array<std::uint8_t, kDeviceSecretSize>> seen;
    for (const char* id : {"a", "b", "ab"}) {
        // insert() reports false for a value already in the set, so any repeat among the 3 x 3
        // secrets fails here.
        for (const int v : {1, 2, 255}) {
            EXPECT_TRUE(seen.insert(master.device_secret(static_cast<std::uint8_t>(v), id)).second)
                << id << " " << v;
        }
    }
    std::uint8_t other_bytes[32];
    // Reads 32 bytes, so kTestMaster has to be at least that long.
    std::memcpy(other_bytes, kTestMaster, sizeof other_bytes);
    // Flips one bit of the last byte: a derivation that ignored the end of the master would give
    // equal secrets below.
    other_bytes[31] ^= 1;
    const MasterKey other(other_bytes, sizeof other_bytes);
    EXPECT_NE(other.device_secret(1, "a"), master.device_secret(1, "a"));
    EXPECT_NE(other.check_value(), master.check_value());
    EXPECT_EQ(master.check_value(), MasterKey(kTestMaster, sizeof kTestMaster).check_value());
    EXPECT_EQ(master.check_value().size(), 32U);
    EXPECT_THROW(master.device_secret(0, "a"), std::invalid_argument);
    EXPECT_THROW(master.device_secret(1, "a b"), std::invalid_argument);
    EXPECT_THROW(MasterKey(kTestMaster, 15), std::invalid_argument);
}

}  // namespace
}  // namespace fleet_test
