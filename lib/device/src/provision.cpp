// The factory state: key entries and the first record (see device.h).
#include <string.h>

#include "device_detail.h"

#include "mparse/protocol.h"

using namespace mparse_device;

// Puts a device's starting state into storage: one or two key entries, then a first record. Each
// half checks its arguments and lets setup() work out the geometry before its own first erase, and
// a storage failure is reported without rolling anything back. The second key gets current_version
// + 1, so 0xFF, which would wrap to the refused version 0, is turned away too.
device_status_t device_provision_keys(const device_config_t* config, const auth_key_t* current,
                                      uint8_t current_version, const auth_key_t* next)
{
    device_t dev;
    memset(&dev, 0, sizeof dev);
    if (config == nullptr || current == nullptr || current_version == 0 ||
        current_version == 0xFF || !setup(&dev, config)) {
        return DEVICE_BAD_ARGUMENT;
    }
    const device_config_t* c = config;
    if (c->erase(c->context, c->key_addr) != 0) {
        return DEVICE_STORAGE_FAILED;
    }
    for (uint8_t i = 0; i < 2; ++i) {
        const auth_key_t* k = i == 0 ? current : next;
        if (k == nullptr) {
            continue;
        }
        uint8_t e[DEVICE_KEY_ENTRY_SIZE + kMaxProg];
        // The whole stride is programmed, so the bytes past the CRC are padded with 0xFF.
        memset(e, 0xFF, sizeof e);
        e[0] = static_cast<uint8_t>(current_version + i);
        // The inner state's 8 words, then the outer state's, little-endian.
        for (uint8_t w = 0; w < 8; ++w) {
            for (uint8_t b = 0; b < 4; ++b) {
                // inner fills bytes 2 to 33 and outer 34 to 65: inner[1] = 0x11223344 becomes 44
                // 33 22 11 at e[6] to e[9].
                e[2 + 4 * w + b] = static_cast<uint8_t>(k->inner[w] >> (8 * b));
                e[34 + 4 * w + b] = static_cast<uint8_t>(k->outer[w] >> (8 * b));
            }
        }
        protocol_put_le16(e + kKeyCrc, protocol_crc16(e, kKeyCrc));
        const bool ok = program_verified(c, c->key_addr + static_cast<uint32_t>(i) * dev.key_stride,
                                         e, dev.key_stride);
        memset(e, 0, sizeof e);
        if (!ok) {
            return DEVICE_STORAGE_FAILED;
        }
    }
    return DEVICE_OK;
}

device_status_t device_format(const device_config_t* config, const auth_record_t* first)
{
    device_t dev;
    memset(&dev, 0, sizeof dev);
    if (config == nullptr || first == nullptr || !setup(&dev, config)) {
        return DEVICE_BAD_ARGUMENT;
    }
    uint8_t image[AUTH_RECORD_SIZE];
    // store() takes a non-const record, so it works on this copy and the caller's stays as given.
    auth_record_t r = *first;
    auth_record_t check;
    auth_record_encode(&r, image);
    // Decoding the encoded image applies the decoder's rules to the caller's record before any
    // erase.
    if (auth_record_decode(image, &check) != 0) {
        return DEVICE_BAD_ARGUMENT;  // a window no device writes
    }
    // The two-slot layout's second unit (the first write erases the first).
    const device_config_t* c = config;
    if (c->erase(c->context, c->record_addr + c->page_size) != 0) {
        return DEVICE_STORAGE_FAILED;
    }
    return store(&dev, &r) ? DEVICE_OK : DEVICE_STORAGE_FAILED;
}

device_status_t device_provision(const device_config_t* config, const auth_key_t* current,
                                 uint8_t current_version, const auth_key_t* next)
{
    // Keys go first; if they fail, the record pages are not touched.
    const device_status_t keys = device_provision_keys(config, current, current_version, next);
    if (keys != DEVICE_OK) {
        return keys;
    }
    auth_record_t r;
    memset(&r, 0, sizeof r);
    auth_replay_init(&r.window, 0);
    r.key_version = current_version;
    return device_format(config, &r);
}
