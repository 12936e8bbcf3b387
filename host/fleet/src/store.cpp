// What both stores share: state names, the rows' columns, the round's jobs,
// and opening a store by its URL.
#include "mparse/fleet/store.h"

#include <cstdio>
#include <iterator>
#include <map>
#include <unordered_map>

#include "store_impl.h"
#include "store_rows.h"

namespace mparse::fleet {

namespace {

// Indexed by the state's number, and also the text a state column holds: after a rename,
// parse_state no longer reads the rows stored under the old name.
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

// The count alone would let two swapped rows through, and state_kind, which indexes by the state's
// number without looking at the state field, could then give the wrong kind.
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

// Text that matches no name throws instead of becoming JobState::unknown, which is a state with
// its own name. read_row calls this, so one such row fails the read.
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

// Relies on c.jobs being in the order of kStateKinds. With 3 waiting, 2 in_flight and 4 done,
// active gives 3 + 2 = 5 and settled gives 4.
std::uint64_t jobs_of_kind(const Counts& c, StateKind k)
{
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kStateCount; ++i) {
        n += kStateKinds[i].kind == k ? c.jobs[i] : 0;
    }
    return n;
}

// reserved_form recognises this shape and device_topics_problem compares with the exact text, so a
// change to the pattern has to be made there as well.
std::string default_cmd_topic(const std::string& id) { return "fleet/" + id + "/cmd"; }

std::string default_ack_topic(const std::string& id) { return "fleet/" + id + "/ack"; }

// Fills the columns that job_columns() leaves without kWritten, apart from the id; what a later
// write may change keeps the default of a fresh Job.
Job queued_job(const NewJob& j, std::int64_t now_ms)
{
    Job row;
    row.device_id = j.device_id;
    row.cmd = j.cmd;
    row.flags = j.flags;
    row.body = j.body;
    row.created_ms = now_ms;
    row.deadline_ms = j.deadline_ms;
    return row;
}

std::string queued_text(const NewJob& j, std::int64_t now_ms)
{
    // snprintf keeps the text within this size. The 999 rounds the seconds up: a deadline 1500 ms
    // away reads as 2 s, and one 1 ms away as 1 s, not 0.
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
        // Bytes from 0x80 up fail whether char is signed or not: signed they are negative, so
        // below the space, and unsigned they are above the tilde.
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
    // 6 is the length of fleet/. The size test demands a character for X and keeps prefix and tail
    // from sharing a slash: fleet/cmd has 9 bytes, not more than 6 + 4.
    if (!starts_with(t, "fleet/") || t.size() <= 6 + tail.size() ||
        t.compare(t.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    // The first slash after the prefix must be the tail's own. In fleet/a/cmd both are at 7; in
    // fleet/a/b/cmd the first is at 7, the tail's at 9.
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
    // Which topic t points at decides the default it is held to. Device a may have fleet/a/cmd for
    // commands but not for acknowledgements, and fleet/b/cmd for neither, whether or not a device
    // b exists.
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
    // One map for both kinds, so a command topic equal to another device's acknowledgement topic
    // is caught too. Topics already in the store are not looked at.
    std::map<std::string, std::string> owner;  // topic -> the device that has it
    for (const Device& d : devices) {
        std::string why = device_topics_problem(d);
        if (!why.empty()) {
            return why;
        }
        for (const std::string* t : {&d.cmd_topic, &d.ack_topic}) {
            // emplace leaves an existing entry alone, so on a clash it->second still names the
            // device that came first.
            const auto [it, fresh] = owner.emplace(*t, d.id);
            if (!fresh) {
                return "topic '" + *t + "' of device " + d.id + " is device " + it->second +
                       "'s too";
            }
        }
    }
    return "";
}

// read_row counts columns by their position in this list, so a query has to select them in the
// same order. The id and the topics lack kWritten: Transaction::write does not rewrite them.
const std::vector<Column<Device>>& device_columns()
{
    using D = Device;
    static const std::vector<Column<D>> columns = {
        text_column<D>("id", &D::id, kKey),
        text_column<D>("cmd_topic", &D::cmd_topic, kUnique),
        text_column<D>("ack_topic", &D::ack_topic, kUnique),
        number_column<D, &D::key_version>("key_version", Kind::small, kWritten),
        number_column<D, &D::next>("next", Kind::big, kWritten),
        number_column<D, &D::sealed_max>("sealed_max", Kind::big, kWritten),
        number_column<D, &D::acked_highest>("acked_highest", Kind::big, kWritten),
        number_column<D, &D::ack_version>("ack_version", Kind::small, kWritten),
        number_column<D, &D::uplink>("uplink", Kind::big, kWritten),
        number_column<D, &D::seq>("seq", Kind::small, kWritten),
        number_column<D, &D::rotate_to>("rotate_to", Kind::small, kWritten | kFlag),
        number_column<D, &D::rolled_back>("rolled_back", Kind::small, kWritten | kFlag),
        number_column<D, &D::stale>("stale", Kind::small, kWritten | kFlag),
        number_column<D, &D::spent>("spent", Kind::small, kWritten | kFlag),
        number_column<D, &D::due_ms>("due_ms", Kind::big, kWritten | kDue),
        number_column<D, &D::uplink_seen>("uplink_seen", Kind::big, kWritten),
        number_column<D, &D::retired_acks>("retired_acks", Kind::big, kWritten),
    };
    return columns;
}

const std::vector<Column<Job>>& job_columns()
{
    using J = Job;
    static const std::vector<Column<J>> columns = {
        number_column<J, &J::id>("id", Kind::big, kKey),
        text_column<J>("device_id", &J::device_id, 0),
        number_column<J, &J::cmd>("cmd", Kind::small, 0),
        number_column<J, &J::flags>("flags", Kind::small, 0),
        blob_column<J>("body", &J::body, 0),
        number_column<J, &J::created_ms>("created_ms", Kind::big, 0),
        number_column<J, &J::deadline_ms>("deadline_ms", Kind::big, 0),
        number_column<J, &J::state>("state", Kind::state, kWritten),
        number_column<J, &J::key_version>("key_version", Kind::small, kWritten),
        number_column<J, &J::counter>("counter", Kind::big, kWritten),
        blob_column<J>("sealed", &J::sealed, kWritten),
        number_column<J, &J::publishes>("publishes", Kind::small, kWritten),
        number_column<J, &J::next_publish_ms>("next_publish_ms", Kind::big, kWritten),
        number_column<J, &J::broker_expiry_ms>("broker_expiry_ms", Kind::big, kWritten),
        number_column<J, &J::expiry_sure>("expiry_sure", Kind::small, kWritten),
        number_column<J, &J::unseen_uplink>("unseen_uplink", Kind::big, kWritten),
        number_column<J, &J::not_run>("not_run", Kind::small, kWritten),
    };
    return columns;
}

// With the prefix d. the text starts d.rotate_to != 0 OR d.rolled_back != 0. It has no parentheses
// around it, so a caller that joins it with AND must add them.
std::string flagged_condition(const std::string& prefix)
{
    std::string s;
    for (const Column<Device>& c : device_columns()) {
        if (c.is(kFlag)) {
            s += (s.empty() ? "" : " OR ") + prefix + c.name + " != 0";
        }
    }
    return s;
}

// Sends each job row to its device through a map from id to position, so the result keeps the
// order of devices. The ids must be distinct, and a row for an id not among them throws
// std::out_of_range.
std::vector<DeviceWork> with_jobs(std::vector<Device> devices, std::int64_t now_ms,
                                  std::size_t max_waiting, const JobQueries& q,
                                  const RunJobQuery& run)
{
    std::vector<DeviceWork> work;
    std::unordered_map<std::string, std::size_t> at;
    std::vector<std::string> ids;
    work.reserve(devices.size());
    ids.reserve(devices.size());
    for (Device& d : devices) {
        // Both uses of the id come before d is moved from, which leaves its strings unspecified.
        at[d.id] = work.size();
        ids.push_back(d.id);
        DeviceWork w;
        w.device = std::move(d);
        work.push_back(std::move(w));
    }
    if (ids.empty()) {
        return work;
    }
    const auto to_open = [&](const RowReader& row) {
        Job j = read_row(job_columns(), row);
        work[at.at(j.device_id)].open.push_back(std::move(j));
    };
    const auto to_waiting = [&](const RowReader& row) {
        Job j = read_row(job_columns(), row);
        work[at.at(j.device_id)].waiting.push_back(std::move(j));
    };
    run(q.open, ids, {}, to_open);
    bool any_waiting = false;
    bool all_fit = true;  // every device's waiting jobs are max_waiting or fewer
    run(q.summary, ids, {}, [&](const RowReader& row) {
        DeviceWork& w = work[at.at(row.text(0))];
        w.waiting_count = static_cast<std::uint64_t>(row.i64(1));
        w.waiting_deadline_ms = row.i64(2);
        any_waiting = true;
        all_fit = all_fit && w.waiting_count <= max_waiting;
    });
    if (max_waiting == 0 || !any_waiting) {
        return work;
    }
    // One device over the limit changes the query for the whole round: at max_waiting 100, counts
    // of 3 and 100 use all_waiting, counts of 3 and 101 use first_waiting.
    if (all_fit) {
        run(q.all_waiting, ids, {}, to_waiting);
    } else {
        // The integers are in the order of the query's parameters. Jobs past their deadline come
        // on top of the first max_waiting, so a device's list can be longer than that.
        run(q.first_waiting, ids, {static_cast<std::int64_t>(max_waiting), now_ms}, to_waiting);
    }
    return work;
}

// creating matters to SQLite alone; it is not passed on for PostgreSQL.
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
