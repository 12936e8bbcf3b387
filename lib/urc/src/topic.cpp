// MQTT topic filters against a notification's topic.
#include <stddef.h>
#include <stdint.h>

#include "mparse/urc.h"

namespace {

// A filter whose wildcards each fill a whole level, '#' only the last.
bool valid_filter(const char* f)
{
    if (*f == '\0') {
        return false;
    }
    for (const char* p = f; *p != '\0'; ++p) {
        const bool level_start = p == f || p[-1] == '/';
        const bool level_end = p[1] == '\0' || p[1] == '/';
        if ((*p == '+' || *p == '#') && !(level_start && level_end)) {
            return false;
        }
        if (*p == '#' && p[1] != '\0') {
            return false;
        }
    }
    return true;
}

bool valid_topic(const char* t, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        if (t[i] == '+' || t[i] == '#' || t[i] == '\0') {
            return false;
        }
    }
    return true;
}

}  // namespace

int urc_topic_match(const char* filter, const char* topic, int32_t topic_len)
{
    if (filter == nullptr || topic == nullptr || topic_len <= 0 || !valid_filter(filter) ||
        !valid_topic(topic, topic_len)) {
        return -1;
    }
    if (topic[0] == '$' && (filter[0] == '+' || filter[0] == '#')) {
        return 0;
    }
    const char* f = filter;
    int32_t t = 0;
    for (;;) {
        // One level: f and topic + t stand at its first byte.
        if (*f == '#') {
            return 1;
        }
        if (*f == '+') {
            ++f;
            while (t < topic_len && topic[t] != '/') {
                ++t;
            }
        } else {
            while (*f != '\0' && *f != '/' && t < topic_len && topic[t] == *f) {
                ++f;
                ++t;
            }
            if ((*f != '\0' && *f != '/') || (t < topic_len && topic[t] != '/')) {
                return 0;  // the level's bytes differ
            }
        }
        const bool filter_done = *f == '\0';
        const bool topic_done = t == topic_len;
        if (filter_done || topic_done) {
            // "a/#" matches "a": the topic ends where only "/#" is left.
            return filter_done == topic_done || (topic_done && f[0] == '/' && f[1] == '#') ? 1 : 0;
        }
        ++f;  // both stand at a '/'
        ++t;
    }
}
