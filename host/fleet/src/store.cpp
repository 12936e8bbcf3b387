// What both stores share: state names, and opening a store by its URL.
#include "mparse/fleet/store.h"

#include <cstdio>
#include <iterator>
#include <map>

#include "store_impl.h"

namespace mparse::fleet {

namespace {

constexpr const char* kStateNames[kStateCount] = {"waiting",  "in_flight", "done",   "refused",
                                                  "expiring", "expired",   "unknown"};

// Each state's kind, in the order of kStates: a state added without its row
// fails to compile.
constexpr struct {
    JobState state;
    StateKind kind;
} kStateKinds[] = {
    {JobState::waiting, StateKind::active},         {JobState::in_flight, StateKind::active},
    {JobState::done, StateKind::settled},           {JobState::refused, StateKind::settled},
    {JobState::expiring, StateKind::past_deadline}, {JobState::expired, StateKind::settled},
    {JobState::unknown, StateKind::settled},
};
static_assert(std::size(kStateKinds) == kStateCount, "a kind for each state");

constexpr bool kinds_in_state_order()
{
    for (std::size_t i = 0; i < kStateCount; ++i) {
        if (kStateKinds[i].state != kStates[i]) {
            return false;
        }
    }
    return true;
}
static_assert(kinds_in_state_order(), "kStateKinds in the order of kStates");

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
    throw StoreError("the store holds a job in a state this program does not know: " + s);
}

bool is_terminal(JobState s) { return state_kind(s) == StateKind::settled; }

StateKind state_kind(JobState s) { return kStateKinds[static_cast<std::size_t>(s)].kind; }

std::uint64_t jobs_of_kind(const Counts& c, StateKind k)
{
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kStateCount; ++i) {
        n += kStateKinds[i].kind == k ? c.jobs[i] : 0;
    }
    return n;
}

std::string default_cmd_topic(const std::string& id) { return "fleet/" + id + "/cmd"; }

std::string default_ack_topic(const std::string& id) { return "fleet/" + id + "/ack"; }

std::string queued_text(const NewJob& j, std::int64_t now_ms)
{
    char text[160];
    (void)std::snprintf(text, sizeof text,
                        "queued: cmd 0x%02X, flags 0x%02X, %zu body bytes, deadline in %lld s",
                        j.cmd, j.flags, j.body.size(),
                        static_cast<long long>((j.deadline_ms - now_ms + 999) / 1000));
    return text;
}

std::string topic_problem(const std::string& t)
{
    if (t.empty() || t.size() > kMaxTopic) {
        return "a topic has 1 to " + std::to_string(kMaxTopic) + " bytes, not " +
               std::to_string(t.size());
    }
    if (t[0] == '$') {
        return "a topic starting with $ is the broker's own";
    }
    for (const char c : t) {
        if (c == '+' || c == '#') {
            return std::string("a topic holds no wildcard (") + c + ")";
        }
        if (c == '"' || c == '\\') {
            return std::string("a topic holds no ") + c + " (the modem prints it between quotes)";
        }
        if (c <= ' ' || c > '~') {
            return "a topic is printable ASCII without space or control bytes";
        }
    }
    return "";
}

namespace {

// True when t is fleet/X/<kind> with X one level.
bool reserved_form(const std::string& t, const char* kind)
{
    const std::string tail = std::string("/") + kind;
    if (!starts_with(t, "fleet/") || t.size() <= 6 + tail.size() ||
        t.compare(t.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    return t.find('/', 6) == t.size() - tail.size();
}

}  // namespace

std::string device_topics_problem(const Device& d)
{
    for (const std::string* t : {&d.cmd_topic, &d.ack_topic}) {
        const std::string why = topic_problem(*t);
        if (!why.empty()) {
            return "topic '" + *t + "': " + why;
        }
    }
    if (d.cmd_topic == d.ack_topic) {
        return "device " + d.id + ": its command and acknowledgement topics are one";
    }
    for (const std::string* t : {&d.cmd_topic, &d.ack_topic}) {
        const bool reserved = reserved_form(*t, "cmd") || reserved_form(*t, "ack");
        if (reserved &&
            *t != (t == &d.cmd_topic ? default_cmd_topic(d.id) : default_ack_topic(d.id))) {
            return "topic '" + *t + "': fleet/X/cmd and fleet/X/ack are device X's own topics";
        }
    }
    return "";
}

std::string batch_topics_problem(const std::vector<Device>& devices)
{
    std::map<std::string, std::string> owner;  // topic -> the device that has it
    for (const Device& d : devices) {
        std::string why = device_topics_problem(d);
        if (!why.empty()) {
            return why;
        }
        for (const std::string* t : {&d.cmd_topic, &d.ack_topic}) {
            const auto [it, fresh] = owner.emplace(*t, d.id);
            if (!fresh) {
                return "topic '" + *t + "' of device " + d.id + " is device " + it->second +
                       "'s too";
            }
        }
    }
    return "";
}

std::unique_ptr<Store> open_store(const std::string& url, bool creating)
{
    if (starts_with(url, "sqlite:")) {
        const std::string path = url.substr(7);
        if (path.empty()) {
            throw BadInput("sqlite: needs a path, as in sqlite:mparse-fleet.db");
        }
        return open_sqlite_store(path, creating);
    }
    if (starts_with(url, "postgresql://") || starts_with(url, "postgres://")) {
        return open_postgres_store(url);
    }
    throw BadInput("a store is sqlite:PATH or postgresql://... (libpq's URL), not " + url);
}

}  // namespace mparse::fleet
