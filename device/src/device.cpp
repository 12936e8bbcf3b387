// The device sequence over the caller's storage: record slots with a commit
// word, key entries erased in place, the answer table, acknowledgements.
#include "mparse/device.h"

#include <stdint.h>
#include <string.h>

#include "mparse/protocol.h"

namespace {

constexpr uint8_t kCommit[DEVICE_COMMIT_SIZE] = {0x6D, 0x70, 0x63, 0x31};
constexpr uint8_t kMaxProg = 8;
// The image and the commit word, each rounded up to the largest write unit.
constexpr uint16_t kMaxStride = 48;
constexpr uint16_t kKeyCrc = 2 + 64;  // the CRC follows version, reserved byte and key

// Where the record's slots lie.
struct Geometry {
    uint16_t image;     // the image rounded up to the write unit
    uint16_t stride;    // image and commit word
    uint16_t per_page;  // slots in one erase unit
    uint16_t key_stride;
};

uint16_t round_up(uint16_t n, uint8_t unit)
{
    return static_cast<uint16_t>((n + unit - 1U) / unit * unit);
}

bool geometry(const device_config_t* c, Geometry* g)
{
    const uint8_t p = c->prog_size;
    if (c->read == nullptr || c->program == nullptr || c->erase == nullptr ||
        c->now_ms == nullptr || c->publish == nullptr || (p & (p - 1U)) != 0 || p == 0 ||
        p > kMaxProg || c->layout > DEVICE_LAYOUT_PAGE_LOG ||
        (c->cmd_topic == nullptr && c->cmd_topic_len != 0) ||
        (c->ack_topic == nullptr && c->ack_topic_len != 0)) {
        return false;
    }
    g->image = round_up(AUTH_RECORD_SIZE, p);
    g->stride = static_cast<uint16_t>(g->image + round_up(DEVICE_COMMIT_SIZE, p));
    g->key_stride = round_up(DEVICE_KEY_ENTRY_SIZE, p);
    const uint32_t per_page = c->page_size / g->stride;
    if (per_page == 0 || per_page > 0x7FFFU) {
        return false;
    }
    g->per_page = c->layout == DEVICE_LAYOUT_TWO_SLOTS ? 1 : static_cast<uint16_t>(per_page);
    return true;
}

uint32_t slot_addr(const device_config_t* c, const Geometry& g, uint16_t slot)
{
    return c->record_addr + static_cast<uint32_t>(slot / g.per_page) * c->page_size +
           static_cast<uint32_t>(slot % g.per_page) * g.stride;
}

uint32_t saturating_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// Programs len bytes and reads them back; false when either fails or differs.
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

// Programs zeros over len bytes from addr, one write unit at a time (the
// first unit holds what makes the entry count: its version or commit word).
void zero(const device_config_t* c, uint32_t addr, uint16_t len)
{
    const uint8_t zeros[kMaxProg] = {};
    for (uint16_t off = 0; off < len; off = static_cast<uint16_t>(off + c->prog_size)) {
        (void)c->program(c->context, addr + off, zeros, c->prog_size);
    }
}

// The record's next write: the slot dev->next, its page erased first when it
// is the page's first slot; image, read-back, commit word, read-back. On
// success *rec becomes the RAM record; on failure the RAM record stays and
// the next write goes elsewhere (the slot may be torn).
bool store(device_t* dev, auth_record_t* rec)
{
    const device_config_t* c = dev->config;
    Geometry g{};
    (void)geometry(c, &g);
    const uint16_t slot = dev->next;
    const uint16_t slots = static_cast<uint16_t>(2U * g.per_page);
    const uint16_t page_start = static_cast<uint16_t>(slot - slot % g.per_page);
    const uint32_t addr = slot_addr(c, g, slot);
    if (slot == page_start && c->erase(c->context, addr) != 0) {
        return false;  // tried again next time
    }
    rec->generation = dev->record.generation + 1U;
    uint8_t image[kMaxStride];
    memset(image, 0xFF, sizeof image);
    auth_record_encode(rec, image);
    memcpy(image + g.image, kCommit, sizeof kCommit);
    const uint16_t commit_len = static_cast<uint16_t>(g.stride - g.image);
    uint16_t after = static_cast<uint16_t>(slot + 1U == slots ? 0U : slot + 1U);
    if (!program_verified(c, addr, image, g.image) ||
        !program_verified(c, addr + g.image, image + g.image, commit_len)) {
        // Whatever reached the commit word must not count.
        zero(c, addr + g.image, commit_len);
        if (after % g.per_page == 0 && after / g.per_page == dev->newest / g.per_page) {
            after = page_start;  // never erase the newest record's page: retry this one
        }
        dev->next = after;
        return false;
    }
    dev->record = *rec;
    dev->newest = slot;
    dev->next = after;
    dev->stored_highest = rec->window.highest;
    dev->since_store = 0;
    return true;
}

// Reads key entry i: 1 with *key and *version when it holds a valid key; 0
// when it is blank (erased, or programmed to zeros) or unreadable; -1 when it
// holds anything else (a retired key's erasure cut part way, damage).
int read_key(const device_config_t* c, const Geometry& g, uint16_t i, auth_key_t* key,
             uint8_t* version)
{
    uint8_t e[DEVICE_KEY_ENTRY_SIZE];
    if (c->read(c->context, c->key_addr + static_cast<uint32_t>(i) * g.key_stride, e, sizeof e) !=
        0) {
        return 0;
    }
    int result = 1;
    if (e[0] == 0 || protocol_get_le16(e + kKeyCrc) != protocol_crc16(e, kKeyCrc)) {
        result = 0;
        for (uint16_t b = 0; b < sizeof e; ++b) {
            if (e[b] != e[0] || (e[0] != 0 && e[0] != 0xFF)) {
                result = -1;
            }
        }
    } else {
        for (uint16_t w = 0; w < 16; ++w) {
            const uint8_t* p = e + 2 + 4 * w;
            (w < 8 ? key->inner[w] : key->outer[w - 8]) =
                static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        }
        *version = e[0];
    }
    memset(e, 0, sizeof e);
    return result;
}

// Finds the key of version want (into *key). With retire, an entry of a
// lower version (a retired key) or one that is neither blank nor a valid key
// (what a cut erasure left of a retired key) is erased in place.
bool find_key(device_t* dev, uint8_t want, auth_key_t* key, bool retire)
{
    const device_config_t* c = dev->config;
    Geometry g{};
    (void)geometry(c, &g);
    bool found = false;
    for (uint16_t i = 0; i < 2; ++i) {
        auth_key_t k;
        uint8_t v = 0;
        const int r = read_key(c, g, i, &k, &v);
        if (r > 0 && v == want) {
            *key = k;
            found = true;
        } else if (retire && (r < 0 || (r > 0 && v < want))) {
            zero(c, c->key_addr + static_cast<uint32_t>(i) * g.key_stride, g.key_stride);
        }
        auth_key_wipe(&k);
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

// Loads the newest committed slot into dev->record and sets the next write's slot.
bool load(device_t* dev, const Geometry& g)
{
    const device_config_t* c = dev->config;
    const uint16_t slots = static_cast<uint16_t>(2U * g.per_page);
    uint16_t used_end[2] = {0, 0};  // per page: the index after its last non-erased slot
    bool found = false;
    for (uint16_t s = 0; s < slots; ++s) {
        uint8_t image[kMaxStride];
        const uint32_t addr = slot_addr(c, g, s);
        if (c->read(c->context, addr, image, g.stride) != 0) {
            continue;  // unreadable: neither valid nor known to be erased
        }
        bool erased = true;
        for (uint16_t i = 0; i < g.stride; ++i) {
            erased = erased && image[i] == 0xFF;
        }
        const uint16_t page = static_cast<uint16_t>(s / g.per_page);
        if (!erased) {
            used_end[page] = static_cast<uint16_t>(s % g.per_page + 1U);
        }
        auth_record_t r;
        if (memcmp(image + g.image, kCommit, sizeof kCommit) == 0 &&
            auth_record_decode(image, &r) == 0 &&
            (!found || static_cast<int32_t>(r.generation - dev->record.generation) > 0)) {
            dev->record = r;
            dev->newest = s;
            found = true;
        }
    }
    const uint16_t page = static_cast<uint16_t>(dev->newest / g.per_page);
    dev->next = used_end[page] >= g.per_page
                    ? static_cast<uint16_t>((1U - page) * g.per_page)
                    : static_cast<uint16_t>(page * g.per_page + used_end[page]);
    return found;
}

bool args_ok(const void* p, int32_t len) { return len >= 0 && (p != nullptr || len == 0); }

}  // namespace

device_status_t device_provision(const device_config_t* config, const auth_key_t* current,
                                 uint8_t current_version, const auth_key_t* next)
{
    Geometry g{};
    if (config == nullptr || current == nullptr || current_version == 0 ||
        current_version == 0xFF || !geometry(config, &g)) {
        return DEVICE_BAD_ARGUMENT;
    }
    const device_config_t* c = config;
    if (c->erase(c->context, c->key_addr) != 0) {
        return DEVICE_STORAGE_FAILED;
    }
    for (uint16_t i = 0; i < 2; ++i) {
        const auth_key_t* k = i == 0 ? current : next;
        if (k == nullptr) {
            continue;
        }
        uint8_t e[DEVICE_KEY_ENTRY_SIZE + kMaxProg];
        memset(e, 0xFF, sizeof e);
        e[0] = static_cast<uint8_t>(current_version + i);
        for (uint16_t w = 0; w < 16; ++w) {
            const uint32_t v = w < 8 ? k->inner[w] : k->outer[w - 8];
            for (uint16_t b = 0; b < 4; ++b) {
                e[2 + 4 * w + b] = static_cast<uint8_t>(v >> (8 * b));
            }
        }
        protocol_put_le16(e + kKeyCrc, protocol_crc16(e, kKeyCrc));
        const bool ok = program_verified(c, c->key_addr + static_cast<uint32_t>(i) * g.key_stride,
                                         e, g.key_stride);
        memset(e, 0, sizeof e);
        if (!ok) {
            return DEVICE_STORAGE_FAILED;
        }
    }
    device_t dev;
    memset(&dev, 0, sizeof dev);
    dev.config = c;
    // The two-slot layout's second unit (the first is erased by the write).
    if (c->erase(c->context, c->record_addr + c->page_size) != 0) {
        return DEVICE_STORAGE_FAILED;
    }
    auth_record_t r;
    memset(&r, 0, sizeof r);
    auth_replay_init(&r.window, 0);
    r.key_version = current_version;
    return store(&dev, &r) ? DEVICE_OK : DEVICE_STORAGE_FAILED;
}

device_status_t device_boot(device_t* dev, const device_config_t* config, device_answer_t* answers)
{
    if (dev == nullptr) {
        return DEVICE_BAD_ARGUMENT;
    }
    memset(dev, 0, sizeof *dev);
    Geometry g{};
    if (config == nullptr || answers == nullptr || !geometry(config, &g)) {
        dev->state = DEVICE_BAD_ARGUMENT;
        return DEVICE_BAD_ARGUMENT;
    }
    dev->config = config;
    dev->answers = answers;
    memset(answers, 0, DEVICE_ANSWERS * sizeof *answers);
    device_status_t s = DEVICE_OK;
    if (!load(dev, g)) {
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
    if (dev == nullptr || command == nullptr || !args_ok(topic, topic_len) ||
        !args_ok(frame, len)) {
        return DEVICE_BAD_ARGUMENT;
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
    auth_result_t r = auth_open_counted(&dev->key, topic, topic_len, frame, len, &window,
                                        &command->body, &command->body_len, &counter);
    auth_key_t next{};
    const bool have_next =
        r == AUTH_BAD_TAG && find_key(dev, static_cast<uint8_t>(version + 1U), &next, false);
    if (have_next) {
        // A command under the next key: the sender has rotated.
        auth_replay_t fresh;
        auth_replay_init(&fresh, 0);
        if (auth_open_counted(&next, topic, topic_len, frame, len, &fresh, &command->body,
                              &command->body_len, &counter) == AUTH_OK) {
            version = static_cast<uint8_t>(version + 1U);
            window = fresh;
            r = AUTH_OK;
        }
    }
    command->opened = r;
    command->key_version = version;
    device_status_t s = DEVICE_IGNORED;
    if (r == AUTH_DUPLICATE || r == AUTH_TOO_OLD || r == AUTH_KEY_SPENT) {
        command->counter = counter;
        const uint8_t result = r == AUTH_DUPLICATE   ? AUTH_ACK_DUPLICATE
                               : r == AUTH_KEY_SPENT ? AUTH_ACK_KEY_SPENT
                                                     : AUTH_ACK_UNKNOWN;
        command->answered = answer(dev, counter, result) ? 1 : 0;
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
                auth_key_t old;
                (void)find_key(dev, version, &old, true);
                auth_key_wipe(&old);
                dev->key = next;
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
