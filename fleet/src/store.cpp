// What both stores share: state names, and opening a store by its URL.
#include "mparse/fleet/store.h"

#include <cstdio>

#include "store_impl.h"

namespace mparse::fleet {

namespace {

// Maps job states to the names a store keeps and back, and picks the store implementation from a
// URL prefix. The name table is indexed by a state's numeric value in one direction and searched
// in the other, so its order must match both the enum and kStates.
constexpr const char* kStateNames[kStateCount] = {"waiting",  "in_flight", "done",   "refused",
                                                  "expiring", "expired",   "unknown"};

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

const char* state_name(JobState s) { return kStateNames[static_cast<std::size_t>(s)]; }

JobState parse_state(const std::string& s)
{
    for (std::size_t i = 0; i < kStateCount; ++i) {
        if (s == kStateNames[i]) {
            return kStates[i];
        }
    }
    // An unmatched name throws instead of becoming JobState::unknown, which is itself a stored
    // state with its own name.
    throw StoreError("the store holds a job in a state this program does not know: " + s);
}

bool is_terminal(JobState s)
{
    return s == JobState::done || s == JobState::refused || s == JobState::expired ||
           s == JobState::unknown;
}

std::string default_cmd_topic(const std::string& id) { return "fleet/" + id + "/cmd"; }

std::string default_ack_topic(const std::string& id) { return "fleet/" + id + "/ack"; }

std::string queued_text(const NewJob& j, std::int64_t now_ms)
{
    // Adding 999 before dividing rounds the remaining milliseconds up: 1500 ms left reads as 2 s,
    // 1000 ms as 1 s.
    char text[160];
    (void)std::snprintf(text, sizeof text,
                        "queued: cmd 0x%02X, flags 0x%02X, %zu body bytes, deadline in %lld s",
                        j.cmd, j.flags, j.body.size(),
                        static_cast<long long>((j.deadline_ms - now_ms + 999) / 1000));
    return text;
}

std::unique_ptr<Store> open_store(const std::string& url, bool creating)
{
    if (starts_with(url, "sqlite:")) {
        // The 7 is the length of "sqlite:"; everything after it is the path.
        const std::string path = url.substr(7);
        if (path.empty()) {
            throw BadInput("sqlite: needs a path, as in sqlite:mparse-fleet.db");
        }
        return open_sqlite_store(path, creating);
    }
    if (starts_with(url, "postgresql://") || starts_with(url, "postgres://")) {
        // The whole URL goes on, prefix included, and creating has no effect here.
        return open_postgres_store(url);
    }
    throw BadInput("a store is sqlite:PATH or postgresql://... (libpq's URL), not " + url);
}

}  // namespace mparse::fleet
