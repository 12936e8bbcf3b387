// The sender's work on its store, without the network: each round claims the
// devices that are due, seals what the rules allow (each counter allocated in
// the commit that stores its sealed bytes, before the first publish), and
// hands back the copies to publish; acknowledgements are recorded in batches,
// one commit each. The MQTT side (mqtt.h) publishes and feeds the replies in.
//
// A copy is always the stored bytes: after any restart the same bytes are
// published again, never sealed again.
#ifndef MPARSE_FLEET_SENDER_H
#define MPARSE_FLEET_SENDER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "mparse/fleet/keys.h"
#include "mparse/fleet/rules.h"
#include "mparse/fleet/store.h"

namespace mparse::fleet {

// A copy to publish at QoS 1.
struct Outgoing {
    std::int64_t job_id = 0;
    std::string topic;
    Bytes frame;
    std::uint32_t expiry_s = 0;  // MQTT 5 message expiry interval; 0: none
};

// A message received on an acknowledgement topic.
struct Incoming {
    std::string topic;
    Bytes payload;
};

struct AckTally {
    std::uint64_t applied = 0;      // genuine, recorded
    std::uint64_t replayed = 0;     // genuine, uplink counter recorded before or below the window
    std::uint64_t retired = 0;      // genuine, under a key older than the newest acknowledged
    std::uint64_t not_genuine = 0;  // opened under neither of the device's keys
    std::uint64_t no_device = 0;    // on a topic no device acknowledges on
};

// The prepared keys of the devices worked on lately (derived from the master
// secret on a miss), at most `capacity`: a fleet-wide command touches each
// device twice within moments (seal, acknowledgement). Wiped when evicted.
class KeyCache {
  public:
    KeyCache(const MasterKey& master, std::size_t capacity);
    ~KeyCache();
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    const auth_key_t& get(std::uint32_t version, const std::string& id);

  private:
    struct Entry {
        std::string name;
        auth_key_t key;
    };
    const MasterKey& master_;
    std::size_t capacity_;
    std::list<Entry> order_;  // most recent first
    std::unordered_map<std::string, std::list<Entry>::iterator> by_name_;
};

// The store's clock shows a counter sealed above floor + lead: nothing is
// sealed until the clock is set right (the message says what happened and
// what to do).
class ClockError : public StoreError {
  public:
    using StoreError::StoreError;
};

class Sender {
  public:
    // The sender keeps references to store and master.
    Sender(Store& store, const MasterKey& master, Policy policy = {});

    // The clock the floor is read from; by default each transaction's
    // clock_ms (the database server's for PostgreSQL). Tests give their own.
    using Clock = std::function<std::int64_t(Transaction&)>;
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // Starts a session after a (re)connection to the store: from the store's
    // clock now, the floor has to grow by the lead (lead / 4 s) before the
    // round that takes the floor then as the session floor. Until then nothing
    // is sealed (copies are still republished, acknowledgements recorded).
    void start_session();

    // start_session, then waits through sleep(ms) until the session is open.
    void open_session(const std::function<void(std::int64_t ms)>& sleep);

    bool session_open() const { return session_open_; }

    // Whether copies carry MQTT 5's message expiry (the broker speaks MQTT
    // 5); without it a copy may be delivered at any time, so no job past its
    // deadline ends expired.
    void set_broker_expiry(bool on) { broker_expiry_ = on; }

    // One round over at most max_devices due devices: deadlines applied,
    // jobs sealed, copies due for republishing claimed, at most 2 *
    // max_devices copies (what is left stays due for the next round); one
    // commit. Returns the copies to publish, each device's in counter order.
    // A round that lost to another sender is run again. Throws ClockError
    // (nothing written) when a claimed device's store sealed a counter at
    // floor + lead or above.
    std::vector<Outgoing> service(std::int64_t now_ms, std::size_t max_devices = 1000);

    // Records the acknowledgements in one commit, in their order.
    AckTally record_acks(const std::vector<Incoming>& acks, std::int64_t now_ms);

  private:
    std::vector<Outgoing> service_once(std::int64_t now_ms, std::size_t max_devices);
    AckTally record_once(const std::vector<Incoming>& acks, std::int64_t now_ms);
    Outgoing copy_of(Job& job, const Device& d, std::int64_t now_ms) const;
    void seal(DeviceWork& w, std::uint64_t first, std::uint32_t n, std::int64_t now_ms,
              Changes& out, std::vector<Outgoing>& sends) const;

    Floors floors(Transaction& txn);
    std::int64_t read_clock();

    Store& store_;
    mutable KeyCache keys_;
    Policy timing_;  // the rules' waits and the store retries
    bool broker_expiry_ = true;
    Clock clock_;
    bool session_started_ = false;
    bool session_open_ = false;
    std::int64_t session_until_ = 0;  // the store's clock at which the session opens
    std::uint64_t session_floor_ = 0;
};

// Asks the device to move to its next key version once its commands in
// flight under the current one have ended, and returns it as written. BadInput
// (nothing changed) when there is no such device, it is rotating already, it
// is at version 255, or it has not acknowledged anything under its current
// version (above 1): it may not hold the key after it yet.
Device request_rotation(Store& store, const std::string& id);

// Keeps the last entry of each job and each device, so that a store writes
// each row once.
void compact(Changes& changes);

// A test hook: when the environment variable MPARSE_FLEET_CRASH is
// "NAME:N[,NAME:N...]", the N-th call with NAME kills the process with
// SIGKILL, after a line "mparse_send: crash point NAME" on stderr. The
// sender's steps: after-allocate, after-commit, mid-publish, after-publish,
// mid-ack; a runner's: mid-takeover (taking a dead runner's leases, or
// draining its broker session), after-takeover.
void crash_point(const char* name);

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_SENDER_H
