// The device's record in two slots: each slot a fixed little-endian image
// with a CRC, the newer valid one read back after a reboot.
#include <stddef.h>
#include <stdint.h>

#include "le_bytes.h"

#include "mparse/auth.h"
#include "mparse/protocol.h"

namespace {

// Field offsets in a slot.
constexpr size_t kHighest = 0;
constexpr size_t kSeen = 4;
constexpr size_t kFloor = 12;
constexpr size_t kUplink = 16;
constexpr size_t kKeyVersion = 20;
constexpr size_t kPending = 21;
constexpr size_t kRefused = 25;
constexpr size_t kGeneration = 33;
constexpr size_t kCrc = 37;
static_assert(kCrc + 2 == AUTH_RECORD_SIZE, "the CRC closes the slot");

using mparse_detail::get_le;
using mparse_detail::get_le32;
using mparse_detail::put_le;

// A window that auth_replay_init, auth_replay_resume and auth_open can make:
// the floor at most the highest, the highest's own bit set when it lies above
// the floor (it was accepted), every counter at or below the floor marked, and
// refused bits only on accepted counters.
bool possible_window(uint32_t highest, uint64_t seen, uint32_t floor, uint64_t refused)
{
    if (floor > highest || (refused & ~seen) != 0) {
        return false;
    }
    const uint32_t above = highest - floor;  // bits 0 .. above - 1 lie above the floor
    if (above == 0) {
        return seen == ~uint64_t{0};
    }
    if ((seen & 1U) == 0) {
        return false;
    }
    const uint64_t at_or_below = above >= 64 ? 0 : ~uint64_t{0} << above;
    return (seen & at_or_below) == at_or_below;
}

bool valid(const uint8_t* slot)
{
    const uint16_t crc = protocol_crc16(slot, static_cast<uint16_t>(kCrc));
    return protocol_get_le16(slot + kCrc) == crc &&
           possible_window(get_le32(slot + kHighest), get_le(slot + kSeen, 8),
                           get_le32(slot + kFloor), get_le(slot + kRefused, 8));
}

// True when generation a is ahead of b, by serial-number arithmetic.
bool ahead(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

void auth_record_encode(const auth_record_t* r, uint8_t out[AUTH_RECORD_SIZE])
{
    put_le(out + kHighest, r->window.highest, 4);
    put_le(out + kSeen, r->window.seen, 8);
    put_le(out + kFloor, r->window.floor, 4);
    put_le(out + kUplink, r->uplink, 4);
    out[kKeyVersion] = r->key_version;
    put_le(out + kPending, r->pending, 4);
    put_le(out + kRefused, r->refused, 8);
    put_le(out + kGeneration, r->generation, 4);
    protocol_put_le16(out + kCrc, protocol_crc16(out, static_cast<uint16_t>(kCrc)));
}

int auth_record_decode(const uint8_t slot[AUTH_RECORD_SIZE], auth_record_t* r)
{
    if (!valid(slot)) {
        return -1;
    }
    r->window.highest = get_le32(slot + kHighest);
    r->window.seen = get_le(slot + kSeen, 8);
    r->window.floor = get_le32(slot + kFloor);
    r->uplink = get_le32(slot + kUplink);
    r->key_version = slot[kKeyVersion];
    r->pending = get_le32(slot + kPending);
    r->refused = get_le(slot + kRefused, 8);
    r->generation = get_le32(slot + kGeneration);
    return 0;
}

int auth_record_load(const uint8_t slot0[AUTH_RECORD_SIZE], const uint8_t slot1[AUTH_RECORD_SIZE],
                     auth_record_t* r)
{
    const bool ok0 = valid(slot0);
    const bool ok1 = valid(slot1);
    int newest = -1;
    if (ok0 && ok1) {
        newest = ahead(get_le32(slot1 + kGeneration), get_le32(slot0 + kGeneration)) ? 1 : 0;
    } else if (ok0 || ok1) {
        newest = ok0 ? 0 : 1;
    }
    if (newest < 0 || auth_record_decode(newest == 0 ? slot0 : slot1, r) != 0) {
        return -1;
    }
    return newest;
}

int auth_record_next(auth_record_t* r, int newest, uint8_t out[AUTH_RECORD_SIZE])
{
    ++r->generation;
    auth_record_encode(r, out);
    return newest == 0 ? 1 : 0;
}
