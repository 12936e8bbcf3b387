// Writes the EEPROM image a factory would give one FleetDevice sketch on an
// Arduino Uno: the device library's key entries and the provisioning area, in
// the sketch's EEPROM map, with the record pages left erased (the sketch
// writes its first record from the area on its first boot).
//
//   uno_eeprom_image OUT KEY_HEX_FILE DEVICE_ID CMD_TOPIC ACK_TOPIC HOST PORT CLIENT_ID
//
// The EEPROM map (FleetDevice.ino holds the same numbers):
//   0 .. 159     the key unit: two key entries of 68 bytes (0 and 68)
//   160 .. 511   the provisioning area (352 bytes)
//   512 .. 1023  the record: a page log of two 256-byte pages
// The key file holds the key in hex on one line (the tests' test key).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mparse/device.h"
#include "mparse/provision.h"

namespace {

constexpr std::uint32_t kEepromSize = 1024;
constexpr std::uint32_t kKeyAddr = 0;
constexpr std::uint32_t kKeyUnit = 160;
constexpr std::uint32_t kAreaAddr = 160;
constexpr std::uint32_t kAreaSize = 352;
constexpr std::uint32_t kRecordAddr = 512;
constexpr std::uint32_t kPageSize = 256;

struct Eeprom {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kEepromSize, 0xFF);
};

int ee_read(void* ctx, std::uint32_t addr, std::uint8_t* out, std::uint16_t len)
{
    auto* e = static_cast<Eeprom*>(ctx);
    if (addr > kEepromSize || len > kEepromSize - addr) {
        return -1;
    }
    std::memcpy(out, e->bytes.data() + addr, len);
    return 0;
}

int ee_program(void* ctx, std::uint32_t addr, const std::uint8_t* data, std::uint16_t len)
{
    auto* e = static_cast<Eeprom*>(ctx);
    if (addr > kEepromSize || len > kEepromSize - addr) {
        return -1;
    }
    std::memcpy(e->bytes.data() + addr, data, len);
    return 0;
}

int ee_erase(void* ctx, std::uint32_t addr)
{
    auto* e = static_cast<Eeprom*>(ctx);
    std::uint32_t unit = 0;
    if (addr == kKeyAddr) {
        unit = kKeyUnit;
    } else if (addr == kRecordAddr || addr == kRecordAddr + kPageSize) {
        unit = kPageSize;
    } else {
        return -1;
    }
    std::memset(e->bytes.data() + addr, 0xFF, unit);
    return 0;
}

std::uint32_t no_time(void*) { return 0; }

void no_publish(void*, const char*, std::int32_t, const std::uint8_t*, std::int32_t, std::uint8_t)
{
}

provision_text_t text(const char* s) { return {s, static_cast<std::int32_t>(std::strlen(s))}; }

bool read_key(const char* path, std::vector<std::uint8_t>& key)
{
    std::ifstream in(path);
    std::string hex;
    if (!(in >> hex) || hex.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) {
            return false;
        }
        key.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 9) {
        (void)std::fprintf(
            stderr,
            "usage: uno_eeprom_image OUT KEY_HEX_FILE DEVICE_ID CMD_TOPIC ACK_TOPIC HOST "
            "PORT CLIENT_ID\n");
        return 2;
    }
    std::vector<std::uint8_t> secret;
    auth_key_t key{};
    if (!read_key(argv[2], secret) || auth_key_init(&key, secret.data(), secret.size()) != 0) {
        (void)std::fprintf(stderr, "uno_eeprom_image: %s holds no key of 16..64 bytes in hex\n",
                           argv[2]);
        return 2;
    }
    Eeprom e;
    device_config_t c{};
    c.context = &e;
    c.read = ee_read;
    c.program = ee_program;
    c.erase = ee_erase;
    c.now_ms = no_time;
    c.publish = no_publish;
    c.cmd_topic = argv[4];
    c.ack_topic = argv[5];
    c.cmd_topic_len = static_cast<std::uint8_t>(std::strlen(argv[4]));
    c.ack_topic_len = static_cast<std::uint8_t>(std::strlen(argv[5]));
    c.layout = DEVICE_LAYOUT_PAGE_LOG;
    c.prog_size = 1;
    c.page_size = kPageSize;
    c.record_addr = kRecordAddr;
    c.key_addr = kKeyAddr;
    const device_status_t k = device_provision_keys(&c, &key, 1, nullptr);
    auth_key_wipe(&key);
    if (k != DEVICE_OK) {
        (void)std::fprintf(stderr, "uno_eeprom_image: the device library refused the keys (%d)\n",
                           static_cast<int>(k));
        return 1;
    }
    provision_t p{};
    p.device_id = text(argv[3]);
    p.cmd_topic = text(argv[4]);
    p.ack_topic = text(argv[5]);
    p.broker_host = text(argv[6]);
    char* end = nullptr;
    const long port = std::strtol(argv[7], &end, 10);
    if (end == argv[7] || *end != '\0' || port < 1 || port > 65535) {
        (void)std::fprintf(stderr, "uno_eeprom_image: the port %s is not 1..65535\n", argv[7]);
        return 2;
    }
    p.broker_port = static_cast<std::uint16_t>(port);
    p.client_id = text(argv[8]);
    auth_replay_init(&p.record.window, 0);
    p.record.key_version = 1;
    if (provision_write(&p, e.bytes.data() + kAreaAddr, static_cast<std::int32_t>(kAreaSize)) < 0) {
        (void)std::fprintf(stderr,
                           "uno_eeprom_image: the identity does not make a provisioning area\n");
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(e.bytes.data(), 1, e.bytes.size(), out) != e.bytes.size() ||
        std::fclose(out) != 0) {
        (void)std::fprintf(stderr, "uno_eeprom_image: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
