// The sender's durable state: devices, their counters and windows, jobs with
// their sealed bytes, and each job's history. One interface, two stores:
//
//   sqlite:PATH        one file; WAL, synchronous=FULL, every write
//                      transaction BEGIN IMMEDIATE (one writer at a time)
//   postgresql://...   libpq's URL, for several senders: a device's row is
//                      its lock (claims take devices with SELECT ... FOR
//                      UPDATE SKIP LOCKED, acknowledgements wait for it), and
//                      counters are allocated with UPDATE ... SET next = next
//                      + n ... RETURNING in the transaction that stores the
//                      sealed bytes; synchronous_commit on
//
// The store holds no secret: only a check value of the master secret (keys.h).
// A job's counter is unique per device and key version in the schema itself.
//
// Every call may throw StoreError (the store failed or holds what this
// program did not write); calls that reject their input throw BadInput and
// change nothing.
#ifndef MPARSE_FLEET_STORE_H
#define MPARSE_FLEET_STORE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mparse::fleet {

using Bytes = std::vector<std::uint8_t>;

// A time that never comes (due times, publish times), in ms.
constexpr std::int64_t kNever = INT64_MAX;

class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A transaction that lost to another one (a deadlock, a serialization
// failure): nothing was written; run it again.
class RetryError : public StoreError {
  public:
    using StoreError::StoreError;
};

// The caller's input was refused; nothing changed.
class BadInput : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A job's state (rules.h has the transitions).
enum class JobState : std::uint8_t {
    waiting,    // queued, not sealed yet
    in_flight,  // sealed and stored; published, republished until acknowledged
    done,       // acknowledged: run, or a duplicate (accepted before)
    refused,    // acknowledged: refused by the device's application
    expiring,   // past its deadline, no longer republished, may still run
    expired,    // can no longer run
    unknown     // may or may not have run; never re-sent by itself
};
constexpr std::size_t kStateCount = 7;
constexpr JobState kStates[kStateCount] = {
    JobState::waiting,  JobState::in_flight, JobState::done,   JobState::refused,
    JobState::expiring, JobState::expired,   JobState::unknown};

// "waiting", "in_flight", ...
const char* state_name(JobState s);
// The state named s; throws StoreError for another name.
JobState parse_state(const std::string& s);
// done, refused, expired, unknown: nothing changes it any more.
bool is_terminal(JobState s);

// What a state means for the fleet's progress (written once, in store.cpp):
//   - active: waiting or in flight, the sender still works on it,
//   - past_deadline: expiring, no longer sent, may still run,
//   - settled: terminal (is_terminal), nothing changes it any more.
enum class StateKind : std::uint8_t { active, past_deadline, settled };
StateKind state_kind(JobState s);

struct Device {
    std::string id;
    std::string cmd_topic;
    std::string ack_topic;
    std::uint32_t key_version = 1;    // commands are sealed under this version
    std::uint64_t next = 1;           // next counter under key_version (1 .. 2^32)
    std::uint32_t sealed_max = 0;     // highest counter sealed under key_version
    std::uint32_t acked_highest = 0;  // highest the device reported under key_version
    std::uint32_t ack_version = 0;    // newest version acknowledged under; 0: none
    std::uint32_t uplink = 0;         // highest uplink counter recorded under ack_version
    std::uint64_t uplink_seen = 0;  // bit i: uplink counter uplink - i recorded (the uplink window)
    std::uint64_t retired_acks = 0;  // acknowledgements refused: under a key older than ack_version
    std::uint8_t seq = 0;            // the frame SEQ of the next seal
    std::uint8_t rotate_to = 0;      // version to move to once key_version's commands end
    bool rolled_back = false;        // the device reported a highest below one it reported before
    bool stale = false;              // the device reported a highest this store never allocated
    bool spent = false;              // key_version's counters are used up: rotate
    std::int64_t due_ms = kNever;    // when the sender should look at the device again
};

struct Job {
    std::int64_t id = 0;
    std::string device_id;
    std::uint8_t cmd = 0;
    std::uint8_t flags = 0;
    Bytes body;
    std::int64_t created_ms = 0;
    std::int64_t deadline_ms = 0;  // after it, no longer republished
    JobState state = JobState::waiting;
    std::uint32_t key_version = 0;  // 0 until sealed
    std::uint32_t counter = 0;      // 0 until sealed
    Bytes sealed;                   // the frame, stored in the commit that allocated its counter
    std::uint32_t publishes = 0;    // copies handed to the broker
    std::int64_t next_publish_ms = kNever;
    std::int64_t broker_expiry_ms = 0;  // when the last copy handed out expires at the broker
    bool expiry_sure = true;            // every copy carried the broker's message expiry
    std::uint32_t unseen_uplink = 0;  // newest acknowledgement whose window showed it not accepted
    bool not_run = false;             // proven never accepted: it left the window unaccepted
};

struct Event {
    std::int64_t job_id = 0;
    std::int64_t at_ms = 0;
    std::string what;
};

// A device locked by a transaction, with what the rules need to decide.
struct DeviceWork {
    Device device;
    std::vector<Job> open;                      // in_flight and expiring jobs, any version
    std::vector<Job> waiting;                   // claim_due only: the first waiting jobs, by id
    std::uint64_t waiting_count = 0;            // all waiting jobs
    std::int64_t waiting_deadline_ms = kNever;  // the earliest deadline among them
};

// What a transaction writes back: whole device rows (every field but id and
// topics) and job rows (state, seal, publish and expiry fields), and events.
struct Changes {
    std::vector<Device> devices;
    std::vector<Job> jobs;
    std::vector<Event> events;
};

struct Allocation {
    std::string device_id;
    std::uint32_t count = 0;
    std::uint64_t at_least = 0;  // the first counter is at least this (the session's floor)
};

class Transaction {
  public:
    virtual ~Transaction() = default;  // rolls back unless committed

    // Devices due by now_ms (due_ms <= now_ms), earliest first, at most
    // max_devices, locked: other transactions skip them. Each with its open
    // jobs, the waiting summary, and its waiting jobs in id order: the first
    // max_waiting, and up to max_waiting more whose deadline has passed.
    virtual std::vector<DeviceWork> claim_due(std::int64_t now_ms, std::size_t max_devices,
                                              std::size_t max_waiting) = 0;

    // The devices with these ids (unknown ones left out), locked in id order,
    // waiting for other transactions; open jobs and the waiting summary.
    virtual std::vector<DeviceWork> lock_devices(const std::vector<std::string>& ids) = 0;

    // The same for the devices whose acknowledgement topics these are.
    virtual std::vector<DeviceWork> lock_by_ack_topic(const std::vector<std::string>& topics) = 0;

    // For each entry, in order: UPDATE ... SET next = max(next, at_least) +
    // count ... RETURNING, the first counter of the count allocated. The
    // devices must be locked by this transaction. Throws StoreError past 2^32.
    virtual std::vector<std::uint64_t> allocate(const std::vector<Allocation>& wanted) = 0;

    // The store's clock in ms since the epoch: this machine's for SQLite, the
    // database server's for PostgreSQL (one clock for all senders).
    virtual std::int64_t clock_ms() = 0;

    // The sealed job of device under version with counter, in any state.
    virtual std::optional<Job> find_sealed(const std::string& device_id, std::uint32_t version,
                                           std::uint32_t counter) = 0;

    virtual void write(const Changes& changes) = 0;

    // Makes everything durable (fsync'd) or throws; after it the transaction
    // is over.
    virtual void commit() = 0;
};

// A job to queue.
struct NewJob {
    std::string device_id;
    std::uint8_t cmd = 0;
    std::uint8_t flags = 0;
    Bytes body;
    std::int64_t deadline_ms = 0;
};

struct Counts {
    std::array<std::uint64_t, kStateCount> jobs{};  // by JobState
    std::uint64_t devices = 0;
    std::uint64_t retired_acks = 0;  // acknowledgements refused under a retired key, all devices
};
// The jobs of c whose states are of kind k.
std::uint64_t jobs_of_kind(const Counts& c, StateKind k);

class Store {
  public:
    virtual ~Store() = default;

    // Creates the schema with the master secret's check value and a fleet id
    // (names the sender's MQTT sessions). BadInput when it exists already.
    virtual void create(const std::string& check_value, const std::string& fleet_id) = 0;

    // BadInput when the store was never created.
    virtual std::string check_value() = 0;
    virtual std::string fleet_id() = 0;

    // Adds the devices in one commit. BadInput (nothing added) when an id is
    // taken, when the devices' topics fail device_topics_problem, or when a topic
    // (of either kind) is another device's, in the store or in the batch.
    virtual void add_devices(const std::vector<Device>& devices) = 0;

    virtual std::optional<Device> device(const std::string& id) = 0;

    // Device ids after `after` in id order, at most max.
    virtual std::vector<std::string> device_ids(const std::string& after, std::size_t max) = 0;

    // Queues the jobs in one commit (their devices due now) and returns their
    // ids, in order. BadInput (nothing queued) for an unknown device.
    virtual std::vector<std::int64_t> enqueue(const std::vector<NewJob>& jobs,
                                              std::int64_t now_ms) = 0;

    // Called with the ids of a page of jobs just queued, in device id order
    // (not committed yet: the ids are the caller's to keep until it returns).
    using Progress = std::function<void(const std::vector<std::int64_t>& page)>;

    // Queues a copy of proto (its device_id ignored) for every device, all
    // in one commit: a failure or a kill before it returns leaves none
    // queued. Returns how many it queued; their ids go to progress, when
    // given, a page at a time in device id order, inside the transaction (the
    // store keeps no more than a page of them: memory does not grow with the
    // fleet). BadInput (nothing queued) when the store has no devices.
    virtual std::uint64_t enqueue_all(const NewJob& proto, std::int64_t now_ms,
                                      const Progress& progress) = 0;

    virtual std::unique_ptr<Transaction> begin() = 0;

    // After a reconnect: every in-flight job is to be republished now.
    virtual void republish_all() = 0;

    virtual Counts counts() = 0;
    // The expiring jobs: how many, the earliest due time of their devices
    // (kNever: no rule of time is left to settle any of them, only an
    // acknowledgement), and the first max ids.
    struct Expiring {
        std::uint64_t count = 0;
        std::int64_t due_ms = kNever;
        std::vector<std::int64_t> first;
    };
    virtual Expiring expiring_jobs(std::size_t max) = 0;
    // Jobs waiting or in flight.
    virtual std::uint64_t active_jobs() = 0;
    virtual std::optional<Job> job(std::int64_t id) = 0;
    virtual std::vector<Event> history(std::int64_t job_id) = 0;
    // Devices rolled back, stale, spent or rotating, by id.
    virtual std::vector<Device> flagged_devices() = 0;
    // Acknowledgement topics that are not "fleet/ID/ack", after `after`, at most max.
    virtual std::vector<std::string> other_ack_topics(const std::string& after,
                                                      std::size_t max) = 0;

    // The lowest sender slot free (0, 1, ...), held until this store object
    // is destroyed or the process ends: it names the sender's MQTT session, so
    // that a restarted sender takes up its predecessor's session.
    virtual int claim_sender_slot() = 0;

    // --- Leases: runners that split the work between them -------------------
    // A lease is a numbered part (a partition of the devices, or a runner's
    // own heartbeat) held by one holder until a time of the store's clock
    // (the database server's for PostgreSQL, so one clock for all hosts). A
    // lease that ran out is anybody's: a runner that died, or whose host did
    // (its connection and session locks may outlive it), holds nothing once
    // its leases end. The table is made on first use.
    struct Lease {
        int part = 0;
        std::string holder;
        std::int64_t until_ms = 0;
    };
    struct Leases {
        std::int64_t now_ms = 0;  // the store's clock when they were read
        std::vector<Lease> rows;  // by part
    };
    virtual Leases leases() = 0;
    // Takes part for holder for for_ms from the store's clock now when it is
    // free, has run out, or is holder's already (renewed); true when holder
    // holds it then. One commit.
    virtual bool take_lease(int part, const std::string& holder, std::int64_t for_ms) = 0;
    // Ends holder's lease on part (every lease of holder when part < 0).
    virtual void release_leases(const std::string& holder, int part) = 0;
    // (device id, acknowledgement topic) of the devices after id `after`, in
    // id order, at most max.
    virtual std::vector<std::pair<std::string, std::string>> ack_topics(const std::string& after,
                                                                        std::size_t max) = 0;
};

// A device's topics unless given: "fleet/ID/cmd" and "fleet/ID/ack" (the
// sender subscribes to "fleet/+/ack" for all of the latter at once).
std::string default_cmd_topic(const std::string& id);
std::string default_ack_topic(const std::string& id);

// The longest topic a device's modem takes.
constexpr std::size_t kMaxTopic = 255;

// Why topic cannot be a device's topic, or "" when it can: it needs 1 to 255
// bytes of printable ASCII without space, '"' (the modem prints topics raw
// between quotes), '\\', the wildcards '+' and '#', and no leading '$' (the
// broker's own topics).
std::string topic_problem(const std::string& topic);

// Why d's topics cannot be added, or "": either one fails topic_problem, they
// are one, or one has the form fleet/X/cmd or fleet/X/ack (the sender
// subscribes to fleet/+/ack, and X's default topics are reserved for device X)
// without being d's own default topic of its kind.
std::string device_topics_problem(const Device& d);

// Opens the store at url: "sqlite:PATH" (the file is created by create),
// "postgresql://..." or "postgres://..." (libpq). BadInput for another form,
// for an SQLite file, or a folder holding it, that group or others may write,
// for one that does not exist (but when creating), and when creating one that
// exists. A created SQLite store is built under a name of its own beside path
// and linked to path by create(): a failed or unfinished create leaves no
// file at path.
std::unique_ptr<Store> open_store(const std::string& url, bool creating = false);

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_STORE_H
