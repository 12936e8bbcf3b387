// What the device sequence and provisioning share: the storage layout.
#ifndef MPARSE_DEVICE_DETAIL_H
#define MPARSE_DEVICE_DETAIL_H

#include <stdint.h>

#include "mparse/device.h"

namespace mparse_device {

constexpr uint8_t kMaxProg = 8;
constexpr uint8_t kCommit[DEVICE_COMMIT_SIZE] = {0x6D, 0x70, 0x63, 0x31};
// The image and the commit word, each rounded up to the largest write unit.
constexpr uint8_t kMaxStride = 48;
constexpr uint8_t kKeyCrc = 2 + 64;  // the CRC follows version, reserved byte and key

// Checks config and sets dev's geometry and config; false on a bad one.
bool setup(device_t* dev, const device_config_t* config);

// Programs len bytes and reads them back; false when either fails or differs.
bool program_verified(const device_config_t* c, uint32_t addr, const uint8_t* data, uint16_t len);

// Writes *rec as the next record (see device.cpp); false: nothing changed.
bool store(device_t* dev, auth_record_t* rec);

}  // namespace mparse_device

#endif  // MPARSE_DEVICE_DETAIL_H
