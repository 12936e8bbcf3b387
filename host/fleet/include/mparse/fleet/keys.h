// Per-device keys, derived from the fleet's master secret.
//
// A device's secret for key version v is
//
//     HKDF-SHA256(salt = "mparse-fleet-1" (14 ASCII bytes), IKM = master secret,
//                 info = v (1 byte) || device id, 32 bytes)
//
// with versions 1..255 and ids of 1..64 bytes of [A-Za-z0-9_.-]. The store
// keeps no secret: it keeps a check value of the master secret, the same HKDF
// with info = 0x00 || "check" (16 bytes). No device's info starts with 0x00
// (versions start at 1), so the check value is no device's key nor a part of
// one, and HKDF's output reveals nothing of its input key material.
#ifndef MPARSE_FLEET_KEYS_H
#define MPARSE_FLEET_KEYS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mparse/auth.h"

namespace mparse::fleet {

constexpr std::size_t kDeviceIdMax = 64;
constexpr std::size_t kDeviceSecretSize = 32;
constexpr std::size_t kCheckSize = 16;

// True when id has 1..64 bytes, each of [A-Za-z0-9_.-].
bool valid_device_id(const std::string& id);

// The fleet's master secret, wiped when it goes. Not copyable.
class MasterKey {
  public:
    // Takes len bytes of secret (16..64). Throws std::invalid_argument for
    // another length.
    MasterKey(const std::uint8_t* secret, std::size_t len);
    ~MasterKey();
    MasterKey(const MasterKey&) = delete;
    MasterKey& operator=(const MasterKey&) = delete;

    // The device's 32-byte secret for version. Throws std::invalid_argument
    // for version 0 or an invalid id. The caller wipes it (wipe_secret).
    std::array<std::uint8_t, kDeviceSecretSize> device_secret(std::uint8_t version,
                                                              const std::string& id) const;

    // The device's prepared key for version (device_secret, prepared, the
    // secret wiped). Same failures as device_secret.
    auth_key_t device_key(std::uint8_t version, const std::string& id) const;

    // The check value the store keeps, in lower-case hex (32 digits).
    std::string check_value() const;

  private:
    std::uint8_t secret_[AUTH_KEY_MAX];
    std::size_t len_;
};

// The n bytes at p in lower-case hex, two digits a byte (mparse::host::hex).
// Not for secrets: the string's copies cannot be wiped.
std::string to_hex(const std::uint8_t* p, std::size_t n);

// Clears n bytes at p so that the compiler cannot drop it.
void wipe_secret(void* p, std::size_t n);

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_KEYS_H
