// The flash image that provisions one device: the device library's key
// entries (the current key and the next) and the provisioning area (id,
// topics, broker, client id, first record), as a board's loader or factory
// programmer writes them at a stated flash address.
//
// Layout from that address, in erase units of page_size bytes (0xFF where
// nothing is written): the key unit (device_provision_keys' entries), then
// the provisioning area (mparse/provision.h) in the next unit. The firmware
// reads its keys at the image's address and its identity one unit above.
#ifndef MPARSE_FLEET_DEVICE_IMAGE_H
#define MPARSE_FLEET_DEVICE_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "mparse/auth.h"

namespace mparse::fleet {

struct DeviceImage {
    std::string id;
    std::string cmd_topic;
    std::string ack_topic;
    std::string broker_host;
    std::uint16_t broker_port = 0;
    std::string client_id;
    std::uint8_t key_version = 1;    // the current key's version, 1..254
    auth_key_t current{};            // secret: prepared keys
    auth_key_t next{};               // version key_version + 1
    std::uint32_t page_size = 1024;  // the flash's erase unit (nRF51: 1 KiB)
    std::uint8_t prog_size = 4;      // its write unit (nRF51: a word)
};

// The image's bytes (2 * page_size). Throws std::invalid_argument when a
// value breaks the provisioning area's rules (an id, topic, host or client id
// out of range, a wildcard or quote in a topic, port 0), the key version is
// out of range, or the geometry is one the device library refuses.
std::vector<std::uint8_t> make_device_image(const DeviceImage& d);

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_DEVICE_IMAGE_H
