/*
 * Derives a separate secret for each device and key version from one master secret with
 * HKDF-SHA256, plus a short check value. MasterKey holds its own copy of the master secret and
 * wipes it when destroyed. Its derivations share one salt and differ in their info bytes: a
 * version byte and the device id for a key, a zero byte and a fixed word for the check value.
 * Version 0 is refused for devices, so the two can never coincide.
 */
#include "mparse/fleet/keys.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "mparse/host/text.h"

namespace mparse::fleet {

namespace {

// Part of every derivation: another salt changes all device keys and the check value, and devices
// already provisioned would no longer match.
constexpr char kSalt[] = "mparse-fleet-1";
constexpr std::size_t kSaltLen = sizeof kSalt - 1;
static_assert(kSaltLen == 14, "the salt is the 14 bytes of mparse-fleet-1");
// The check value's info: a version byte of 0, which no device key has.
constexpr std::uint8_t kCheckInfo[] = {0x00, 'c', 'h', 'e', 'c', 'k'};

// Plain ranges instead of isalnum keep the locale out of it; bytes beyond ASCII are refused.
bool id_byte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

void hkdf(const std::uint8_t* ikm, std::size_t ikm_len, const std::uint8_t* info,
          std::size_t info_len, std::uint8_t* out, std::size_t out_len)
{
    if (auth_hkdf_sha256(reinterpret_cast<const std::uint8_t*>(kSalt), kSaltLen, ikm, ikm_len, info,
                         info_len, out, out_len) != 0) {
        throw std::logic_error("HKDF refused its arguments");
    }
}

}  // namespace

bool valid_device_id(const std::string& id)
{
    return !id.empty() && id.size() <= kDeviceIdMax && std::all_of(id.begin(), id.end(), id_byte);
}

void wipe_secret(void* p, std::size_t n)
{
    // Writing through volatile keeps the compiler from dropping stores to memory that is not read
    // again.
    volatile auto* b = static_cast<volatile std::uint8_t*>(p);
    while (n-- > 0) {
        *b++ = 0;
    }
}

MasterKey::MasterKey(const std::uint8_t* secret, std::size_t len) : secret_{}, len_(len)
{
    if (secret == nullptr || len < AUTH_KEY_MIN || len > AUTH_KEY_MAX) {
        throw std::invalid_argument("a master secret has 16 to 64 bytes");
    }
    std::memcpy(secret_, secret, len);
}

MasterKey::~MasterKey() { wipe_secret(secret_, sizeof secret_); }

std::array<std::uint8_t, kDeviceSecretSize> MasterKey::device_secret(std::uint8_t version,
                                                                     const std::string& id) const
{
    if (version == 0 || !valid_device_id(id)) {
        throw std::invalid_argument("a device key needs a version from 1 and a valid device id");
    }
    // Version 2 and id "ab" give the three bytes 02 61 62. The version is exactly one byte, so no
    // separator is needed. valid_device_id has bounded the id to this array.
    std::uint8_t info[1 + kDeviceIdMax];
    info[0] = version;
    std::copy(id.begin(), id.end(), info + 1);
    std::array<std::uint8_t, kDeviceSecretSize> out{};
    hkdf(secret_, len_, info, 1 + id.size(), out.data(), out.size());
    return out;
}

auth_key_t MasterKey::device_key(std::uint8_t version, const std::string& id) const
{
    std::array<std::uint8_t, kDeviceSecretSize> secret = device_secret(version, id);
    auth_key_t key{};
    const int prepared = auth_key_init(&key, secret.data(), secret.size());
    // Wiped before the result is looked at, so the failing path clears it too.
    wipe_secret(secret.data(), secret.size());
    if (prepared != 0) {
        throw std::logic_error("a derived key was refused");
    }
    return key;
}

std::string MasterKey::check_value() const
{
    std::uint8_t check[kCheckSize];
    hkdf(secret_, len_, kCheckInfo, sizeof kCheckInfo, check, sizeof check);
    return to_hex(check, sizeof check);
}

std::string to_hex(const std::uint8_t* p, std::size_t n) { return mparse::host::hex(p, n); }

}  // namespace mparse::fleet
