// The provisioning image: the device library writes its own key entries into
// a flash held in memory, so the image carries exactly what a device would.
#include "mparse/fleet/device_image.h"

#include <cstring>
#include <stdexcept>

#include "mparse/device.h"
#include "mparse/provision.h"

namespace mparse::fleet {

namespace {

// A flash in memory: programming ANDs bits in, as NOR flash does.
struct MemoryFlash {
    // Offsets into this vector are the flash addresses themselves; its size is where the flash
    // ends.
    std::vector<std::uint8_t> bytes;
};

int mem_read(void* ctx, std::uint32_t addr, std::uint8_t* out, std::uint16_t len)
{
    auto* f = static_cast<MemoryFlash*>(ctx);
    // Compares len with the room left rather than adding addr + len, which could wrap. With 8192
    // bytes, addr 8190 and len 4, the room is 2 and the read is refused. The first test keeps the
    // subtraction from going below zero.
    if (addr > f->bytes.size() || len > f->bytes.size() - addr) {
        return -1;
    }
    std::memcpy(out, f->bytes.data() + addr, len);
    return 0;
}

int mem_program(void* ctx, std::uint32_t addr, const std::uint8_t* data, std::uint16_t len)
{
    auto* f = static_cast<MemoryFlash*>(ctx);
    if (addr > f->bytes.size() || len > f->bytes.size() - addr) {
        return -1;
    }
    for (std::uint16_t i = 0; i < len; ++i) {
        // Bits can only go from 1 to 0: 0xF0 over 0xFF gives 0xF0, then 0x0F over that gives 0x00.
        // Data lands as given only on erased bytes.
        f->bytes[addr + i] &= data[i];
    }
    return 0;
}

int mem_erase(void* ctx, std::uint32_t addr)
{
    auto* f = static_cast<MemoryFlash*>(ctx);
    if (addr >= f->bytes.size()) {
        return -1;
    }
    // The key unit only: the image holds no record pages.
    const std::size_t unit = f->bytes.size() / 2;
    // Starts at addr as given, without rounding down to a page, and is clipped at the end of the
    // buffer.
    std::memset(f->bytes.data() + addr, 0xFF, std::min(unit, f->bytes.size() - addr));
    return 0;
}

std::uint32_t no_time(void*) { return 0; }

void no_publish(void*, const char*, std::int32_t, const std::uint8_t*, std::int32_t, std::uint8_t)
{
}

// The result points into s and copies nothing, so s must outlive it; a temporary would leave it
// dangling.
provision_text_t text(const std::string& s)
{
    return {s.data(), static_cast<std::int32_t>(s.size())};
}

}  // namespace

// Lays out two pages: key entries in the first, through the callbacks, and the provisioning area
// in the second. Refusals throw std::invalid_argument, so no partial image is returned.
std::vector<std::uint8_t> make_device_image(const DeviceImage& d)
{
    if (d.key_version == 0 || d.key_version >= 0xFE) {
        throw std::invalid_argument("key version must be 1..253 (its next is stored too)");
    }
    // Starts as erased flash, since mem_program cannot set a bit back to 1. The cast comes before
    // the multiplication, which is thus done in size_t.
    MemoryFlash flash{std::vector<std::uint8_t>(2 * static_cast<std::size_t>(d.page_size), 0xFF)};
    device_config_t c{};
    c.context = &flash;
    c.read = mem_read;
    c.program = mem_program;
    c.erase = mem_erase;
    c.now_ms = no_time;
    c.publish = no_publish;
    c.cmd_topic = d.cmd_topic.c_str();
    c.ack_topic = d.ack_topic.c_str();
    c.cmd_topic_len = static_cast<std::uint8_t>(d.cmd_topic.size());
    c.ack_topic_len = static_cast<std::uint8_t>(d.ack_topic.size());
    c.layout = DEVICE_LAYOUT_PAGE_LOG;
    c.prog_size = d.prog_size;
    c.page_size = d.page_size;
    c.key_addr = 0;
    // The record is the device's own to write: its pages lie outside the image.
    c.record_addr = 4 * d.page_size;
    if (device_provision_keys(&c, &d.current, d.key_version, &d.next) != DEVICE_OK) {
        throw std::invalid_argument("the device library refuses this flash geometry");
    }
    provision_t p{};
    p.device_id = text(d.id);
    p.cmd_topic = text(d.cmd_topic);
    p.ack_topic = text(d.ack_topic);
    p.broker_host = text(d.broker_host);
    p.broker_port = d.broker_port;
    p.client_id = text(d.client_id);
    auth_replay_init(&p.record.window, 0);
    p.record.key_version = d.key_version;
    // Written straight into the buffer, not through mem_program. The limit of one page keeps it
    // within the second page, clear of the keys.
    const std::int32_t n = provision_write(&p, flash.bytes.data() + d.page_size,
                                           static_cast<std::int32_t>(d.page_size));
    if (n < 0) {
        std::memset(flash.bytes.data(), 0, flash.bytes.size());
        throw std::invalid_argument(
            "the device's identity breaks the provisioning area's rules (an id or client id of "
            "1..64 bytes, exact topics without + # $ or quotes, a host without quotes, a port)");
    }
    return flash.bytes;
}

}  // namespace mparse::fleet
