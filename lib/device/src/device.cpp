// The device sequence over the caller's storage: record slots with a commit
// word, key entries erased in place, the answer table, acknowledgements.
#include "mparse/device.h"

#include <stdint.h>
#include <string.h>

#include "device_detail.h"

#include "mparse/protocol.h"

namespace mparse_device {

bool setup(device_t* dev, const device_config_t* c)
{
    const uint8_t p = c->prog_size;
    if (c->read == nullptr || c->program == nullptr || c->erase == nullptr ||
        c->now_ms == nullptr || c->publish == nullptr || (p & (p - 1U)) != 0 || p == 0 ||
        p > kMaxProg || c->layout > DEVICE_LAYOUT_PAGE_LOG ||
        (c->cmd_topic == nullptr && c->cmd_topic_len != 0) ||
        (c->ack_topic == nullptr && c->ack_topic_len != 0)) {
        return false;
    }
    const uint8_t mask = static_cast<uint8_t>(p - 1U);
    dev->image = static_cast<uint8_t>((AUTH_RECORD_SIZE + mask) & ~mask);
    dev->stride = static_cast<uint8_t>(dev->image + ((DEVICE_COMMIT_SIZE + mask) & ~mask));
    dev->key_stride = static_cast<uint8_t>((DEVICE_KEY_ENTRY_SIZE + mask) & ~mask);
    const uint32_t per_page = c->page_size / dev->stride;
    if (per_page == 0 || per_page > 0x7FFFU) {
        return false;
    }
    dev->per_page = c->layout == DEVICE_LAYOUT_TWO_SLOTS ? 1 : static_cast<uint16_t>(per_page);
    dev->config = c;
    return true;
}

bool program_verified(const device_config_t* c, uint32_t addr, const uint8_t* data, uint16_t len)
{
    if (c->program(c->context, addr, data, len) != 0) {
        return false;
    }
    uint8_t chunk[kMaxProg];
    for (uint16_t off = 0; off < len; off = static_cast<uint16_t>(off + kMaxProg)) {
        const uint16_t n = static_cast<uint16_t>(len - off < kMaxProg ? len - off : kMaxProg);
        if (c->read(c->context, addr + off, chunk, n) != 0 || memcmp(chunk, data + off, n) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace mparse_device

using namespace mparse_device;

namespace {

uint32_t slot_addr(const device_t* dev, uint8_t page, uint16_t index)
{
    const device_config_t* c = dev->config;
    return c->record_addr + (page != 0 ? c->page_size : 0U) +
           static_cast<uint32_t>(index) * dev->stride;
}

uint32_t saturating_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// Programs zeros over len bytes from addr, one write unit at a time (the
// first unit holds what makes the entry count: its version or commit word).
void zero(const device_config_t* c, uint32_t addr, uint16_t len)
{
    const uint8_t zeros[kMaxProg] = {};
    for (uint16_t off = 0; off < len; off = static_cast<uint16_t>(off + c->prog_size)) {
        (void)c->program(c->context, addr + off, zeros, c->prog_size);
    }
}

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads the key entry at addr: its version when it holds a valid key (and
// the key into *key when that version is want); 0 when it is blank (erased,
// or programmed to zeros) or unreadable; -1 when it holds anything else (a
// retired key's erasure cut part way, damage).
int read_key(const device_config_t* c, uint32_t addr, uint8_t want, auth_key_t* key)
{
    uint8_t e[DEVICE_KEY_ENTRY_SIZE];
    if (c->read(c->context, addr, e, sizeof e) != 0) {
        return 0;
    }
    int result = e[0];
    if (e[0] == 0 || protocol_get_le16(e + kKeyCrc) != protocol_crc16(e, kKeyCrc)) {
        result = 0;
        for (size_t b = 0; b < sizeof e; ++b) {
            if (e[b] != e[0] || (e[0] != 0 && e[0] != 0xFF)) {
                result = -1;
            }
        }
    } else if (e[0] == want) {
        // The inner state's 8 words, then the outer state's, little-endian.
        for (size_t w = 0; w < 8; ++w) {
            key->inner[w] = le32(e + 2 + 4 * w);
            key->outer[w] = le32(e + 34 + 4 * w);
        }
    }
    memset(e, 0, sizeof e);
    return result;
}

// Finds the key of version want (into *key, untouched when absent). With
// retire, an entry of a lower version (a retired key) or one that is neither
// blank nor a valid key (what a cut erasure left of a retired key) is erased
// in place.
bool find_key(device_t* dev, uint8_t want, auth_key_t* key, bool retire)
{
    const device_config_t* c = dev->config;
    bool found = false;
    for (uint8_t i = 0; i < 2; ++i) {
        const uint32_t addr = c->key_addr + static_cast<uint32_t>(i) * dev->key_stride;
        const int v = read_key(c, addr, want, key);
        found = found || v == want;
        if (retire && (v < 0 || (v > 0 && v < want))) {
            zero(c, addr, dev->key_stride);
        }
    }
    return found;
}

void acknowledge(device_t* dev, uint32_t uplink, uint32_t command, uint8_t result)
{
    const device_config_t* c = dev->config;
    auth_ack_t a;
    a.uplink = uplink;
    a.command = command;
    a.highest = dev->record.window.highest;
    a.result = result;
    a.floor = dev->record.window.floor;
    a.accepted = dev->record.window.seen;
    a.refused = dev->record.refused;
    uint8_t frame[AUTH_ACK_FRAME];
    const int n = auth_ack_seal(&dev->key, &dev->ack_seq, c->ack_topic, c->ack_topic_len, &a, frame,
                                sizeof frame);
    if (n > 0) {
        c->publish(c->context, c->ack_topic, c->ack_topic_len, frame, n, result);
    }
}

// The next uplink counter, the record written first when it would pass the
// stored one by more than the margin. False: none (used up, or the write failed).
bool reserve(device_t* dev, uint32_t* counter)
{
    if (dev->uplink_used == UINT32_MAX) {
        return false;
    }
    const uint32_t u = dev->uplink_used + 1U;
    if (u > saturating_add(dev->record.uplink, DEVICE_UPLINK_MARGIN)) {
        auth_record_t r = dev->record;
        r.uplink = u;
        if (!store(dev, &r)) {
            return false;
        }
    }
    dev->uplink_used = u;
    *counter = u;
    return true;
}

// Answers a copy unless the table holds a recent answer to it or no free entry.
bool answer(device_t* dev, uint32_t counter, uint8_t result)
{
    const device_config_t* c = dev->config;
    const uint32_t now = c->now_ms(c->context);
    const uint8_t version = dev->record.key_version;
    device_answer_t* free_entry = nullptr;
    for (uint16_t i = 0; i < DEVICE_ANSWERS; ++i) {
        device_answer_t* a = &dev->answers[i];
        const bool recent = a->version != 0 && now - a->at_ms < c->answer_interval_ms;
        if (recent && a->counter == counter && a->version == version) {
            return false;
        }
        if (!recent && free_entry == nullptr) {
            free_entry = a;
        }
    }
    uint32_t uplink = 0;
    if (free_entry == nullptr || !reserve(dev, &uplink)) {
        return false;
    }
    free_entry->counter = counter;
    free_entry->at_ms = now;
    free_entry->version = version;
    acknowledge(dev, uplink, counter, result);
    return true;
}

// Loads the newest committed slot into dev->record and sets the next write's
// slot: after the last slot of the newest record's page that is not erased.
bool load(device_t* dev)
{
    const device_config_t* c = dev->config;
    bool found = false;
    uint16_t used_end[2] = {0, 0};  // per page: the index after its last non-erased slot
    for (uint8_t page = 0; page < 2; ++page) {
        for (uint16_t index = 0; index < dev->per_page; ++index) {
            uint8_t image[kMaxStride];
            if (c->read(c->context, slot_addr(dev, page, index), image, dev->stride) != 0) {
                continue;  // unreadable: neither valid nor known to be erased
            }
            for (uint8_t i = 0; i < dev->stride; ++i) {
                if (image[i] != 0xFF) {
                    used_end[page] = static_cast<uint16_t>(index + 1U);
                }
            }
            auth_record_t r;
            if (memcmp(image + dev->image, kCommit, sizeof kCommit) == 0 &&
                auth_record_decode(image, &r) == 0 &&
                (!found || static_cast<int32_t>(r.generation - dev->record.generation) > 0)) {
                dev->record = r;
                dev->newest_page = page;
                found = true;
            }
        }
    }
    const uint8_t page = dev->newest_page;
    const bool full = used_end[page] >= dev->per_page;
    dev->next_page = full ? static_cast<uint8_t>(1U - page) : page;
    dev->next_index = full ? 0 : used_end[page];
    return found;
}

bool args_ok(const void* p, int32_t len) { return len >= 0 && (p != nullptr || len == 0); }

}  // namespace

// The record's next write: the slot next_index of next_page, the page erased
// first when it is the page's first slot; image, read-back, commit word,
// read-back. On success *rec becomes the RAM record; on failure the RAM
// record stays and the next write goes elsewhere (the slot may be torn): the
// next slot, or, where that would erase the newest record's page, this page
// again from its start.
bool mparse_device::store(device_t* dev, auth_record_t* rec)
{
    const device_config_t* c = dev->config;
    const uint8_t page = dev->next_page;
    const uint16_t index = dev->next_index;
    const uint32_t addr = slot_addr(dev, page, index);
    if (index == 0 && c->erase(c->context, addr) != 0) {
        return false;  // tried again next time
    }
    rec->generation = dev->record.generation + 1U;
    uint8_t image[kMaxStride];
    memset(image, 0xFF, sizeof image);
    auth_record_encode(rec, image);
    memcpy(image + dev->image, kCommit, sizeof kCommit);
    const uint16_t commit_len = static_cast<uint16_t>(dev->stride - dev->image);
    const bool last = index + 1U == dev->per_page;
    dev->next_index = last ? 0 : static_cast<uint16_t>(index + 1U);
    dev->next_page = last ? static_cast<uint8_t>(1U - page) : page;
    if (!program_verified(c, addr, image, dev->image) ||
        !program_verified(c, addr + dev->image, image + dev->image, commit_len)) {
        zero(c, addr + dev->image, commit_len);  // whatever reached the commit word must not count
        if (last && dev->next_page == dev->newest_page) {
            dev->next_page = page;  // index 0 of this page again: erased first
        }
        return false;
    }
    dev->record = *rec;
    dev->newest_page = page;
    dev->stored_highest = rec->window.highest;
    dev->since_store = 0;
    return true;
}

device_status_t device_boot(device_t* dev, const device_config_t* config, device_answer_t* answers)
{
    if (dev == nullptr) {
        return DEVICE_BAD_ARGUMENT;
    }
    memset(dev, 0, sizeof *dev);
    if (config == nullptr || answers == nullptr || !setup(dev, config)) {
        dev->state = DEVICE_BAD_ARGUMENT;
        return DEVICE_BAD_ARGUMENT;
    }
    dev->answers = answers;
    memset(answers, 0, DEVICE_ANSWERS * sizeof *answers);
    device_status_t s = DEVICE_OK;
    if (!load(dev)) {
        s = DEVICE_NO_RECORD;
    } else if (!find_key(dev, dev->record.key_version, &dev->key, true)) {
        s = DEVICE_NO_KEY;
    } else {
        auth_record_t r = dev->record;
        if (config->every_n != 0) {
            auth_replay_resume(&r.window, r.window.highest, config->every_n);
            r.refused = 0;  // every counter of the new window lies at or below its floor
        } else if (r.pending != 0) {
            auth_replay_init(&r.window, r.window.highest);
            r.refused = 0;
        }
        dev->uplink_used = saturating_add(r.uplink, DEVICE_UPLINK_MARGIN);
        r.uplink = dev->uplink_used;
        if (!store(dev, &r)) {
            s = DEVICE_STORAGE_FAILED;
        }
    }
    dev->state = static_cast<uint8_t>(s);
    if (s != DEVICE_OK) {
        auth_key_wipe(&dev->key);
        return s;
    }
    uint32_t uplink = 0;
    if (reserve(dev, &uplink)) {
        acknowledge(dev, uplink, 0, AUTH_ACK_BOOT);
    }
    if (dev->record.pending != 0) {
        (void)answer(dev, dev->record.pending, AUTH_ACK_UNKNOWN);
    }
    return DEVICE_OK;
}

device_status_t device_receive(device_t* dev, const char* topic, int32_t topic_len,
                               const uint8_t* frame, int32_t len, device_command_t* command)
{
    if (dev == nullptr || command == nullptr || !args_ok(topic, topic_len)) {
        return DEVICE_BAD_ARGUMENT;  // the frame's arguments are auth_open's to check
    }
    if (dev->state != DEVICE_OK) {
        return static_cast<device_status_t>(dev->state);
    }
    if (dev->acting != 0) {
        return DEVICE_BUSY;
    }
    const device_config_t* c = dev->config;
    memset(command, 0, sizeof *command);
    command->opened = AUTH_BAD_ARGUMENT;
    if (topic_len != c->cmd_topic_len ||
        (topic_len != 0 && memcmp(topic, c->cmd_topic, c->cmd_topic_len) != 0)) {
        return DEVICE_IGNORED;
    }
    const uint8_t old_version = dev->record.key_version;
    uint8_t version = old_version;
    auth_replay_t window = dev->record.window;
    uint32_t counter = 0;
    // The current key, then, for a bad tag, the next one: the sender has
    // rotated when it opens the command (any other result under it is a bad tag).
    const auth_key_t* key = &dev->key;
    auth_key_t next;
    bool have_next = false;
    auth_result_t r;
    for (;;) {
        r = auth_open_counted(key, topic, topic_len, frame, len, &window, &command->body,
                              &command->body_len, &counter);
        if (have_next || r != AUTH_BAD_TAG ||
            !find_key(dev, static_cast<uint8_t>(version + 1U), &next, false)) {
            break;
        }
        have_next = true;
        key = &next;
        auth_replay_init(&window, 0);
    }
    if (have_next) {
        if (r == AUTH_OK) {
            version = static_cast<uint8_t>(version + 1U);
        } else {
            r = AUTH_BAD_TAG;
        }
    }
    command->opened = r;
    command->key_version = version;
    device_status_t s = r == AUTH_BAD_ARGUMENT ? DEVICE_BAD_ARGUMENT : DEVICE_IGNORED;
    static_assert(AUTH_TOO_OLD == AUTH_DUPLICATE + 1 && AUTH_KEY_SPENT == AUTH_DUPLICATE + 2,
                  "the genuine copies in a row");
    if (r >= AUTH_DUPLICATE && r <= AUTH_KEY_SPENT) {
        command->counter = counter;
        static const uint8_t kAnswer[] = {AUTH_ACK_DUPLICATE, AUTH_ACK_UNKNOWN, AUTH_ACK_KEY_SPENT};
        command->answered = answer(dev, counter, kAnswer[r - AUTH_DUPLICATE]) ? 1 : 0;
        s = DEVICE_COPY;
    } else if (r == AUTH_OK) {
        command->counter = counter;
        command->cmd = protocol_frame_cmd(frame);
        command->flags = protocol_frame_flags(frame);
        const bool switched = version != old_version;
        auth_record_t rec = dev->record;
        // The refused bits follow the window; a new key's window starts with none.
        rec.refused =
            switched ? 0 : auth_replay_shift(rec.refused, rec.window.highest, window.highest);
        rec.window = window;
        rec.key_version = version;
        // One write carries the window, the pending counter and the uplink
        // counter of the acknowledgement (none once they are used up). With
        // "store every N" it is skipped while a reboot's resume (stored + N)
        // still covers the counter and the uplink margin holds.
        const uint32_t uplink = dev->uplink_used != UINT32_MAX ? dev->uplink_used + 1U : 0U;
        const uint16_t since = static_cast<uint16_t>(dev->since_store + 1U);
        const bool write =
            c->every_n == 0 || since >= c->every_n || switched ||
            (counter > dev->stored_highest && counter - dev->stored_highest > c->every_n) ||
            (uplink != 0 && uplink > saturating_add(rec.uplink, DEVICE_UPLINK_MARGIN));
        bool ok = true;
        if (write) {
            rec.pending = c->every_n == 0 ? counter : 0U;
            if (uplink != 0) {
                rec.uplink = uplink;
            }
            ok = store(dev, &rec);
        } else {
            dev->record = rec;
            dev->since_store = since;
        }
        if (ok && uplink != 0) {
            dev->uplink_used = uplink;
        }
        if (!ok) {
            s = DEVICE_STORAGE_FAILED;
        } else {
            if (switched) {
                // The old key commands nothing from now on.
                dev->key = next;
                (void)find_key(dev, version, &next, true);
                command->retired_version = old_version;
            }
            dev->acting = counter;
            dev->acting_uplink = uplink;
            s = DEVICE_ACT;
        }
    }
    if (s != DEVICE_ACT) {
        command->body = nullptr;
        command->body_len = 0;
    }
    if (have_next) {
        auth_key_wipe(&next);
    }
    return s;
}

device_status_t device_done(device_t* dev, device_verdict_t verdict)
{
    if (dev == nullptr || dev->acting == 0 ||
        (verdict != DEVICE_RUN && verdict != DEVICE_REFUSED)) {
        return DEVICE_BAD_ARGUMENT;
    }
    const uint32_t below = dev->record.window.highest - dev->acting;
    if (verdict == DEVICE_REFUSED && below < 64) {
        // Kept beside the window (and written with the next record) so that
        // every later acknowledgement tells the sender this one did not run.
        dev->record.refused |= uint64_t{1} << below;
    }
    const uint32_t counter = dev->acting;
    dev->acting = 0;
    if (dev->acting_uplink != 0) {
        acknowledge(dev, dev->acting_uplink, counter,
                    verdict == DEVICE_REFUSED ? AUTH_ACK_REFUSED : AUTH_ACK_RUN);
    }
    return DEVICE_OK;
}

device_status_t device_state(const device_t* dev)
{
    return dev == nullptr ? DEVICE_BAD_ARGUMENT : static_cast<device_status_t>(dev->state);
}

uint32_t device_highest(const device_t* dev)
{
    return dev == nullptr ? 0 : dev->record.window.highest;
}

uint8_t device_key_version(const device_t* dev)
{
    return dev == nullptr ? 0 : dev->record.key_version;
}

uint32_t device_pending(const device_t* dev) { return dev == nullptr ? 0 : dev->record.pending; }
