// The provisioning area: entries with their own checks, read in place.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "mparse/protocol.h"
#include "mparse/provision.h"

namespace {

// Reads and writes a provisioning area: a magic, then entries of kind, length, value and CRC,
// closed by an end marker. provision_read walks the entries, has take() file each value, then
// requires every kind once and applies values_ok to the whole. provision_write applies the same
// values_ok first and lays the entries down through put(). Text is never copied on reading: the
// provision_t points into the area, which must stay in place and unchanged while the result is
// used.
constexpr int32_t kMagicLen = 4;
constexpr int32_t kEntryOverhead = 4;  // kind, len, check
constexpr uint8_t kErased = 0xFF;
constexpr int32_t kMaxTopic = 255;

// Takes 1 to max bytes with no quote and no NUL. The text carries its length and has no
// terminator, so t must have len readable bytes.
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

bool same_text(provision_text_t a, provision_text_t b)
{
    // Lengths are compared first, so memcmp stays inside both texts. It needs non-negative
    // lengths, which the topic checks ahead of it in values_ok ensure.
    return a.len == b.len && memcmp(a.text, b.text, static_cast<size_t>(a.len)) == 0;
}

// A record the device could have written (the decoder's rules).
bool record_ok(const auth_record_t& r)
{
    uint8_t image[AUTH_RECORD_SIZE];
    auth_record_encode(&r, image);
    auth_record_t back{};
    return auth_record_decode(image, &back) == 0;
}

// The rules every complete area keeps, read or about to be written.
bool values_ok(const provision_t& p)
{
    return text_ok(p.device_id.text, p.device_id.len, PROVISION_MAX_ID) &&
           provision_topic_ok(p.cmd_topic.text, p.cmd_topic.len) != 0 &&
           provision_topic_ok(p.ack_topic.text, p.ack_topic.len) != 0 &&
           !same_text(p.cmd_topic, p.ack_topic) &&
           text_ok(p.broker_host.text, p.broker_host.len, kMaxTopic) && p.broker_port != 0 &&
           text_ok(p.client_id.text, p.client_id.len, PROVISION_MAX_ID) && record_ok(p.record);
}

// The check covers the kind and length bytes as well as the value, so a changed length is caught
// too. A port entry has a 2-byte value: the CRC runs over 4 bytes and the entry takes 6.
uint16_t entry_check(const uint8_t* entry, int32_t value_len)
{
    return protocol_crc16(entry, static_cast<uint16_t>(2 + value_len));
}

// Takes one entry's value into *p and marks its kind seen; false when the
// value breaks its kind's rules.
bool take(provision_t* p, provision_kind_t kind, const uint8_t* v, int32_t len, uint32_t* seen)
{
    *seen |= uint32_t{1} << kind;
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
            // Port 0 with the right length passes here and is refused later by values_ok.
            p->broker_port = len == 2 ? protocol_get_le16(v) : 0;
            return len == 2;
        case PROVISION_CLIENT_ID:
            p->client_id = text;
            return true;
        case PROVISION_RECORD:
            // The length is compared first because the decoder is given no length and relies on a
            // full image.
            return len == AUTH_RECORD_SIZE && auth_record_decode(v, &p->record) == 0;
        case PROVISION_END:
            break;
    }
    return false;
}

// Appends one entry at out[*at]; false when it does not fit.
bool put(uint8_t* out, int32_t out_size, int32_t* at, provision_kind_t kind, const void* value,
         int32_t len)
{
    // The length field is one byte, hence the 255 limit. On refusal *at and out are unchanged, but
    // entries put earlier remain.
    if (len > 255 || out_size - *at < kEntryOverhead + len) {
        return false;
    }
    uint8_t* e = out + *at;
    e[0] = static_cast<uint8_t>(kind);
    e[1] = static_cast<uint8_t>(len);
    memcpy(e + 2, value, static_cast<size_t>(len));
    protocol_put_le16(e + 2 + len, entry_check(e, len));
    *at += kEntryOverhead + len;
    return true;
}

bool put_text(uint8_t* out, int32_t out_size, int32_t* at, provision_kind_t kind,
              provision_text_t t)
{
    return put(out, out_size, at, kind, t.text, t.len);
}

}  // namespace

// Accepts a topic name to publish to, not a filter: '+' and '#' are MQTT wildcards, and a leading
// '$' marks topics MQTT sets apart for the server. Null or a length outside 1 to 255 gives 0.
int provision_topic_ok(const char* topic, int32_t len)
{
    if (topic == nullptr || len < 1 || len > kMaxTopic || topic[0] == '$') {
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

// Entries may come in any order. *kind, when asked for, names the entry at fault, or PROVISION_END
// when no single known kind is to blame. *out is untouched on a bad argument or a missing magic;
// after any later failure it may be partly filled and must not be used.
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
        // The first test makes area[at + 1] readable, the second makes the value and its CRC fit.
        // With 10 bytes left, a value may have at most 6.
        if (len - at < kEntryOverhead || len - at - kEntryOverhead < area[at + 1]) {
            return PROVISION_BAD_CHECK;
        }
        const int32_t value_len = area[at + 1];
        const uint8_t* value = area + at + 2;
        // The CRC comes before any judgement of the kind: a damaged kind byte reports a bad check,
        // while an unknown kind with a matching CRC reports a bad value.
        if (protocol_get_le16(value + value_len) != entry_check(area + at, value_len)) {
            return PROVISION_BAD_CHECK;
        }
        if (k > PROVISION_RECORD) {
            return PROVISION_BAD_VALUE;
        }
        // A repeat is refused rather than letting the later entry win. The kind test above keeps
        // the shift within the known kinds.
        if ((seen & (1U << k)) != 0) {
            return PROVISION_TWICE;
        }
        if (!take(out, static_cast<provision_kind_t>(k), value, value_len, &seen)) {
            return PROVISION_BAD_VALUE;
        }
        at += kEntryOverhead + value_len;
    }
    *at_fault = PROVISION_END;
    // Reports the lowest missing kind when several are absent.
    for (uint32_t k = PROVISION_DEVICE_ID; k <= PROVISION_RECORD; ++k) {
        if ((seen & (1U << k)) == 0) {
            *at_fault = static_cast<provision_kind_t>(k);
            return PROVISION_MISSING;
        }
    }
    // These rules need the complete set, such as the two topics having to differ, so they wait
    // until every entry is in.
    if (!values_ok(*out)) {
        return PROVISION_BAD_VALUE;
    }
    return PROVISION_OK;
}

// Returns the bytes used, end marker included, or -1. The values are checked before out is
// touched, but running out of room part way leaves the entries already written in it.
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
    const bool ok = put_text(out, out_size, &at, PROVISION_DEVICE_ID, p->device_id) &&
                    put_text(out, out_size, &at, PROVISION_CMD_TOPIC, p->cmd_topic) &&
                    put_text(out, out_size, &at, PROVISION_ACK_TOPIC, p->ack_topic) &&
                    put_text(out, out_size, &at, PROVISION_BROKER_HOST, p->broker_host) &&
                    put(out, out_size, &at, PROVISION_BROKER_PORT, port, 2) &&
                    put_text(out, out_size, &at, PROVISION_CLIENT_ID, p->client_id) &&
                    put(out, out_size, &at, PROVISION_RECORD, record, AUTH_RECORD_SIZE);
    // The end marker needs one byte more: with out_size 200, at 199 still fits and returns 200,
    // while at 200 is refused.
    if (!ok || at >= out_size) {
        return -1;
    }
    out[at] = PROVISION_END;
    return at + 1;
}

// Returns string literals, which the caller must not free; a value outside the enumeration gives
// "unknown".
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
    return "unknown";
}
