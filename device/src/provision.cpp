// The provisioning area: entries with their own checks, read in place.
#include "mparse/provision.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "mparse/protocol.h"

namespace {

// Parses and writes a flash area made of a magic, checked entries of kind, length, value and CRC,
// and a one-byte end marker. Reading walks the entries in place, hands each verified value to
// take, then applies the rules that span entries. Writing applies those same rules first and then
// appends the entries one after another through a shared offset. Texts and key secrets in a parsed
// result point into the area, so the area must stay readable and unchanged while the result is in
// use.
constexpr int32_t kMagicLen = 4;
constexpr int32_t kEntryOverhead = 4;  // kind, len, check
constexpr uint8_t kErased = 0xFF;

bool text_ok(const char* t, int32_t len, int32_t max)
{
    if (len < 1 || len > max) {
        return false;
    }
    for (int32_t i = 0; i < len; ++i) {
        if (t[i] == '"' || t[i] == '\0') {
            return false;
        }
    }
    return true;
}

// Versions must be strictly ascending, so with two keys the lower version comes first and equal
// versions fail. The reader sorts its keys before this runs; a caller of the writer must supply
// them in order.
bool keys_ok(const provision_key_t* keys, int32_t count)
{
    if (count < 1 || count > PROVISION_MAX_KEYS) {
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        const provision_key_t& k = keys[i];
        if (k.version == 0 || k.secret == nullptr || k.len < AUTH_KEY_MIN || k.len > AUTH_KEY_MAX) {
            return false;
        }
    }
    return count == 1 || keys[0].version < keys[1].version;
}

bool same_text(provision_text_t a, provision_text_t b)
{
    // Lengths are compared first, so memcmp never runs past the shorter text.
    return a.len == b.len && memcmp(a.text, b.text, static_cast<size_t>(a.len)) == 0;
}

// The rules every complete area keeps, read or about to be written.
bool values_ok(const provision_t& p)
{
    // The record is checked by a round trip: encoded into a scratch image and decoded again. That
    // way decode's rules also hold for a record the writer's caller filled in.
    auth_record_t check{};
    uint8_t image[AUTH_RECORD_SIZE];
    auth_record_encode(&p.record, image);
    return text_ok(p.device_id.text, p.device_id.len, PROVISION_MAX_ID) &&
           provision_topic_ok(p.cmd_topic.text, p.cmd_topic.len) != 0 &&
           provision_topic_ok(p.ack_topic.text, p.ack_topic.len) != 0 &&
           !same_text(p.cmd_topic, p.ack_topic) &&
           text_ok(p.broker_host.text, p.broker_host.len, AUTH_MAX_TOPIC) && p.broker_port != 0 &&
           text_ok(p.client_id.text, p.client_id.len, PROVISION_MAX_ID) &&
           keys_ok(p.keys, p.key_count) && auth_record_decode(image, &check) == 0;
}

// The CRC covers the kind and length bytes as well as the value, so a changed kind or length is
// caught too. For a 33-byte value it spans 35 bytes and is stored at offset 35.
uint16_t entry_check(const uint8_t* entry, int32_t value_len)
{
    return protocol_crc16(entry, static_cast<uint16_t>(2 + value_len));
}

// Takes one entry's value into *p and marks its kind seen; false when the
// value breaks its kind's rules.
bool take(provision_t* p, provision_kind_t kind, const uint8_t* v, int32_t len, uint32_t* seen)
{
    *seen |= uint32_t{1} << kind;
    // No copy is made, and the length and characters are not judged here; values_ok does that once
    // all entries are in.
    const provision_text_t text = {reinterpret_cast<const char*>(v), len};
    switch (kind) {
        case PROVISION_DEVICE_ID:
            p->device_id = text;
            return true;
        case PROVISION_CMD_TOPIC:
            p->cmd_topic = text;
            return true;
        case PROVISION_ACK_TOPIC:
            p->ack_topic = text;
            return true;
        case PROVISION_BROKER_HOST:
            p->broker_host = text;
            return true;
        case PROVISION_BROKER_PORT:
            // A port of any other length is stored as 0 and refused at once; a two-byte port of 0
            // passes here and is refused by values_ok.
            p->broker_port = len == 2 ? protocol_get_le16(v) : 0;
            return len == 2;
        case PROVISION_CLIENT_ID:
            p->client_id = text;
            return true;
        case PROVISION_KEY:
            if (p->key_count == PROVISION_MAX_KEYS || len < 1) {
                return false;
            }
            // The first value byte is the version and the rest is the secret: 33 bytes give a
            // version and a 32-byte secret.
            p->keys[p->key_count] = {v[0], static_cast<uint8_t>(len - 1), v + 1};
            ++p->key_count;
            return true;
        case PROVISION_RECORD:
            return len == AUTH_RECORD_SIZE && auth_record_decode(v, &p->record) == 0;
        case PROVISION_END:
            break;
    }
    return false;
}

// Appends one entry at out[*at]; false when it does not fit.
bool put(uint8_t* out, int32_t out_size, int32_t* at, provision_kind_t kind, const uint8_t* head,
         int32_t head_len, const void* value, int32_t len)
{
    const int32_t total = head_len + len;
    // The length field is one byte, so head and value together may take at most 255. Both limits
    // are tested before anything is written, so a refused entry leaves the buffer and the offset
    // as they were.
    if (total > 255 || out_size - *at < kEntryOverhead + total) {
        return false;
    }
    uint8_t* e = out + *at;
    e[0] = static_cast<uint8_t>(kind);
    e[1] = static_cast<uint8_t>(total);
    if (head_len > 0) {
        memcpy(e + 2, head, static_cast<size_t>(head_len));
    }
    memcpy(e + 2 + head_len, value, static_cast<size_t>(len));
    protocol_put_le16(e + 2 + total, entry_check(e, total));
    *at += kEntryOverhead + total;
    return true;
}

bool put_text(uint8_t* out, int32_t out_size, int32_t* at, provision_kind_t kind,
              provision_text_t t)
{
    return put(out, out_size, at, kind, nullptr, 0, t.text, t.len);
}

}  // namespace

int provision_topic_ok(const char* topic, int32_t len)
{
    // In MQTT a leading $ marks topics reserved for the server, and + and # are wildcards that may
    // not appear in a topic being published to.
    if (topic == nullptr || len < 1 || len > AUTH_MAX_TOPIC || topic[0] == '$') {
        return 0;
    }
    for (int32_t i = 0; i < len; ++i) {
        const char c = topic[i];
        if (c == '+' || c == '#' || c == '"' || c == '\0') {
            return 0;
        }
    }
    return 1;
}

provision_result_t provision_read(const uint8_t* area, int32_t len, provision_t* out,
                                  provision_kind_t* kind)
{
    provision_kind_t ignored = PROVISION_END;
    provision_kind_t* at_fault = kind != nullptr ? kind : &ignored;
    *at_fault = PROVISION_END;
    if (area == nullptr || out == nullptr || len < 0) {
        return PROVISION_BAD_ARGUMENT;
    }
    if (len < kMagicLen || memcmp(area, PROVISION_MAGIC, kMagicLen) != 0) {
        return PROVISION_NO_AREA;
    }
    // The result is cleared only once the magic matches; after that, a failed read can leave it
    // partly filled, so use it only on PROVISION_OK.
    memset(out, 0, sizeof *out);
    uint32_t seen = 0;
    int32_t at = kMagicLen;
    for (;;) {
        // Only the end marker ends the area: erased flash or the area's end
        // before it is a write that stopped part way (between two entries, it
        // would lose the next key unseen).
        if (at >= len || area[at] == kErased) {
            *at_fault = PROVISION_END;
            return PROVISION_BAD_CHECK;
        }
        if (area[at] == PROVISION_END) {
            break;
        }
        const uint8_t k = area[at];
        *at_fault = k <= PROVISION_RECORD ? static_cast<provision_kind_t>(k) : PROVISION_END;
        // The first test makes the length byte readable before the second uses it. With 10 bytes
        // left, a value of up to 6 fits.
        if (len - at < kEntryOverhead || len - at - kEntryOverhead < area[at + 1]) {
            return PROVISION_BAD_CHECK;
        }
        const int32_t value_len = area[at + 1];
        const uint8_t* value = area + at + 2;
        if (protocol_get_le16(value + value_len) != entry_check(area + at, value_len)) {
            return PROVISION_BAD_CHECK;
        }
        // An unknown kind is refused only after its CRC has matched, so a damaged kind byte is
        // reported as a bad check instead.
        if (k > PROVISION_RECORD) {
            return PROVISION_BAD_VALUE;
        }
        const bool twice = k != PROVISION_KEY && (seen & (1U << k)) != 0;
        // Testing the key count here reports a surplus key as PROVISION_TWICE, before take would
        // turn it into a bad value.
        if (twice || (k == PROVISION_KEY && out->key_count == PROVISION_MAX_KEYS)) {
            return PROVISION_TWICE;
        }
        if (!take(out, static_cast<provision_kind_t>(k), value, value_len, &seen)) {
            return PROVISION_BAD_VALUE;
        }
        at += kEntryOverhead + value_len;
    }
    *at_fault = PROVISION_END;
    // Reports the lowest missing kind; a key counts as required like the rest, and one is enough.
    for (uint32_t k = PROVISION_DEVICE_ID; k <= PROVISION_RECORD; ++k) {
        if ((seen & (1U << k)) == 0) {
            *at_fault = static_cast<provision_kind_t>(k);
            return PROVISION_MISSING;
        }
    }
    if (out->key_count == 2 && out->keys[0].version == out->keys[1].version) {
        *at_fault = PROVISION_KEY;
        return PROVISION_TWICE;
    }
    // Keys may be stored in either order; versions 5 then 4 come out as 4 then 5, as keys_ok
    // requires.
    if (out->key_count == 2 && out->keys[0].version > out->keys[1].version) {
        const provision_key_t first = out->keys[0];
        out->keys[0] = out->keys[1];
        out->keys[1] = first;
    }
    if (!values_ok(*out)) {
        return PROVISION_BAD_VALUE;
    }
    return PROVISION_OK;
}

// Returns the bytes used, end marker included, or -1. A buffer that proves too small may already
// hold the magic and some entries when -1 is returned.
int32_t provision_write(const provision_t* p, uint8_t* out, int32_t out_size)
{
    if (p == nullptr || out == nullptr || !values_ok(*p) || out_size < kMagicLen + 1) {
        return -1;
    }
    memcpy(out, PROVISION_MAGIC, kMagicLen);
    int32_t at = kMagicLen;
    uint8_t port[2];
    protocol_put_le16(port, p->broker_port);
    uint8_t record[AUTH_RECORD_SIZE];
    auth_record_encode(&p->record, record);
    // The chain stops at the first entry that does not fit, and the key loop is then skipped.
    bool ok = put_text(out, out_size, &at, PROVISION_DEVICE_ID, p->device_id) &&
              put_text(out, out_size, &at, PROVISION_CMD_TOPIC, p->cmd_topic) &&
              put_text(out, out_size, &at, PROVISION_ACK_TOPIC, p->ack_topic) &&
              put_text(out, out_size, &at, PROVISION_BROKER_HOST, p->broker_host) &&
              put(out, out_size, &at, PROVISION_BROKER_PORT, nullptr, 0, port, 2) &&
              put_text(out, out_size, &at, PROVISION_CLIENT_ID, p->client_id) &&
              put(out, out_size, &at, PROVISION_RECORD, nullptr, 0, record, AUTH_RECORD_SIZE);
    for (int32_t i = 0; ok && i < p->key_count; ++i) {
        const provision_key_t& k = p->keys[i];
        ok = put(out, out_size, &at, PROVISION_KEY, &k.version, 1, k.secret, k.len);
    }
    // The entries may fill the buffer exactly, which leaves no room for the end marker the reader
    // insists on.
    if (!ok || at >= out_size) {
        return -1;
    }
    out[at] = PROVISION_END;
    return at + 1;
}

const char* provision_result_name(provision_result_t r)
{
    switch (r) {
        case PROVISION_OK:
            return "provisioned";
        case PROVISION_BAD_ARGUMENT:
            return "bad argument";
        case PROVISION_NO_AREA:
            return "not provisioned";
        case PROVISION_BAD_CHECK:
            return "damaged entry";
        case PROVISION_BAD_VALUE:
            return "bad value";
        case PROVISION_TWICE:
            return "entry given twice";
        case PROVISION_MISSING:
            return "entry missing";
    }
    // Reached only by a value outside the listed results; without a default case, compilers can
    // warn when a new result lacks a name.
    return "unknown";
}
