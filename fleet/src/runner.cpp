/*
 * Drives a sending run from one loop that alternates between the MQTT client and step. The
 * callbacks gather acknowledgements, strike off confirmed publishes and flag a new connection;
 * step then records acknowledgements that are due, has Sender claim and seal jobs, and publishes
 * the frames. Acknowledgements go first because they can open windows and move a device's
 * counters. A frame waits in pending_, is then tracked by its message id in inflight_, and leaves
 * that set at the broker's PUBACK.
 */
#include "mparse/fleet/runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iterator>
#include <unistd.h>
#include <unordered_set>

#include "mparse/fleet/mqtt.h"
#include "mparse/fleet/sender.h"

namespace mparse::fleet {

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr std::int64_t kAckBatchMs = 20;      // acknowledgements wait at most this for a commit
constexpr std::int64_t kIdleServiceMs = 100;  // a round that found nothing: the next after this
constexpr std::int64_t kCheckMs = 500;        // idle checks and progress lines
// After a (re)connect the broker first hands over what the session queued (a
// device's boot may be among it): nothing is sealed until that has come in and
// been recorded, i.e. until the acknowledgements pause this long, at most kDrainMaxMs.
constexpr std::int64_t kDrainQuietMs = 150;
constexpr std::int64_t kDrainMaxMs = 3000;

// Everything one run holds in memory: bounded by max_inflight and batch.
class Loop {
  public:
    // The callbacks capture this, so a Loop must stay where it was built. It keeps references to
    // the store and the options, which have to outlive it.
    Loop(Store& store, const MasterKey& master, const RunOptions& o)
        : store_(store), sender_(store, master, o.timing), o_(o), mqtt_(mqtt_options(store, o))
    {
        mqtt_.on_message = [this](const std::string& topic, const std::uint8_t* p, int len,
                                  int /*mid*/) {
            last_ack_ms_ = now_ms();
            // Notes the arrival of the oldest acknowledgement in the batch, from which step
            // measures the wait for a commit.
            if (acks_.empty()) {
                first_ack_ms_ = last_ack_ms_;
            }
            acks_.push_back({topic, Bytes(p, p + len)});
        };
        mqtt_.on_published = [this](int mid) {
            // An id dropped when step cleared the set after a reconnect is not found here and not
            // counted.
            if (inflight_.erase(mid) > 0) {
                ++published_;
                crash_point("after-publish");
            }
        };
        mqtt_.on_connected = [this] {
            subscribe_all();
            // Only a flag: the next step resets the loop's state and has the jobs sent again.
            reconnected_ = true;
        };
    }

    void run()
    {
        mqtt_.connect(kConnectTimeoutMs);
        // The protocol version is asked for once the connection stands, and handed on before the
        // first step can seal anything.
        sender_.set_broker_expiry(mqtt_.v5());
        if (!mqtt_.v5()) {
            (void)std::fprintf(
                stderr,
                "mparse_send: the broker speaks MQTT 3.1.1: no message expiry, so a job "
                "past its deadline expires only by the 64-counter rule\n");
        }
        std::int64_t next_check = 0;
        while (o_.stop == nullptr || !*o_.stop) {
            // With work at hand the client is not given time to wait, so publishing goes on at
            // full speed.
            mqtt_.loop(busy() ? 0 : 10);
            step();
            const std::int64_t now = now_ms();
            if (now >= next_check) {
                next_check = now + kCheckMs;
                if (o_.progress) {
                    show_progress(now);
                }
                if (o_.until_idle && idle()) {
                    break;
                }
            }
        }
        // Both ways out of the loop pass here, so acknowledgements received but not yet committed
        // are still recorded.
        flush_acks();
        if (o_.progress) {
            (void)std::fputc('\n', stderr);
        }
    }

  private:
    static Mqtt::Options mqtt_options(Store& store, const RunOptions& o)
    {
        Mqtt::Options m;
        m.host = o.host;
        m.port = o.port;
        // MQTT allows one connection per client id, so the slot number claimed from the store is
        // part of it.
        m.client_id =
            "mparse-send-" + store.fleet_id() + "-" + std::to_string(store.claim_sender_slot());
        return m;
    }

    // True until what the session queued has come in: the acknowledgements
    // pause for kDrainQuietMs (or kDrainMaxMs pass) after a (re)connect.
    bool draining(std::int64_t now)
    {
        // last_ack_ms_ starts at the connect time, so silence alone ends the drain after 150 ms,
        // while acknowledgements 100 ms apart stretch it to 3000 ms. Once over, it stays over
        // until the next connect.
        if (draining_ &&
            (now - last_ack_ms_ >= kDrainQuietMs || now - connected_at_ms_ >= kDrainMaxMs)) {
            draining_ = false;
        }
        return draining_;
    }

    // Whether there is work for this thread without waiting on the network.
    bool busy() const
    {
        // Frames held back by the drain or by a full inflight_ do not count, or the loop would
        // spin without waiting.
        return (!draining_ && !pending_.empty() && inflight_.size() < o_.max_inflight) ||
               acks_.size() >= o_.batch;
    }

    bool idle()
    {
        // The store is asked last, and only when nothing is left in memory.
        return pending_.empty() && inflight_.empty() && acks_.empty() && store_.active_jobs() == 0;
    }

    void subscribe_all()
    {
        mqtt_.subscribe("fleet/+/ack");
        std::string after;
        for (;;) {
            // Reads pages of 1000, each beginning after the last topic of the one before. With
            // exactly 2000 topics a third, empty page ends the loop.
            const std::vector<std::string> topics = store_.other_ack_topics(after, 1000);
            for (const std::string& t : topics) {
                mqtt_.subscribe(t);
            }
            if (topics.size() < 1000) {
                break;
            }
            after = topics.back();
        }
    }

    void flush_acks()
    {
        if (!acks_.empty()) {
            sender_.record_acks(acks_, now_ms());
            acks_.clear();
        }
    }

    void step()
    {
        const std::int64_t now = now_ms();
        if (reconnected_) {
            // The client sends its own unacknowledged copies again; the store
            // has every in-flight job sent again besides.
            reconnected_ = false;
            // Ids from before the reconnect no longer take up slots. Frames in pending_ are kept
            // and go out after the drain.
            inflight_.clear();
            store_.republish_all();
            next_service_ms_ = 0;
            connected_at_ms_ = now;
            last_ack_ms_ = now;
            draining_ = true;
        }
        // A lone acknowledgement waits up to 20 ms so that others can share its commit; a full
        // batch is recorded at once.
        if (acks_.size() >= o_.batch || (!acks_.empty() && now - first_ack_ms_ >= kAckBatchMs)) {
            flush_acks();
            next_service_ms_ = 0;  // acknowledgements may have opened windows
        }
        // Comes after the flush, so acknowledgements are recorded during the drain while sealing
        // and publishing wait.
        if (draining(now)) {
            return;
        }
        if (!mqtt_.connected()) {
            return;
        }
        // One round may lift pending_ above max_inflight; no further round is asked for until it
        // has fallen below again.
        if (pending_.size() < o_.max_inflight && now >= next_service_ms_) {
            std::vector<Outgoing> out = sender_.service(now_ms(), o_.batch);
            // After a round with frames the next may follow at once; an empty round waits 100 ms,
            // unless a flush or a reconnect resets the time.
            next_service_ms_ = out.empty() ? now + kIdleServiceMs : 0;
            std::move(out.begin(), out.end(), std::back_inserter(pending_));
        }
        while (inflight_.size() < o_.max_inflight && !pending_.empty()) {
            crash_point("mid-publish");
            // x refers to the front element, so it is popped only after the publish. When publish
            // fails, the frame stays at the front for a later step.
            const Outgoing& x = pending_.front();
            const int mid = mqtt_.publish(x.topic, x.frame, x.expiry_s);
            if (mid < 0) {
                break;  // the connection is down: the job stays in flight in the store
            }
            inflight_.insert(mid);
            pending_.pop_front();
        }
    }

    void show_progress(std::int64_t now)
    {
        if (isatty(STDERR_FILENO) == 0) {
            return;
        }
        const Counts c = store_.counts();
        // The indexes follow the order printed below. Expiring jobs, index 4, count neither as
        // settled nor as left.
        const std::uint64_t settled = c.jobs[2] + c.jobs[3] + c.jobs[5] + c.jobs[6];
        const std::uint64_t left = c.jobs[0] + c.jobs[1];
        // The first call sets the baseline, so the rate covers this run only. Going from 500
        // settled to 700 in 10 s gives 20/s, and 400 jobs left then take about 20 s.
        if (start_ms_ == 0) {
            start_ms_ = now;
            start_settled_ = settled;
        }
        const double secs = static_cast<double>(now - start_ms_) / 1000.0;
        const double rate = secs > 0 ? static_cast<double>(settled - start_settled_) / secs : 0.0;
        (void)std::fprintf(
            stderr,
            "\r\033[Kwaiting %llu, in flight %llu, done %llu, refused %llu, expiring "
            "%llu, expired %llu, unknown %llu; %.0f/s",
            static_cast<unsigned long long>(c.jobs[0]), static_cast<unsigned long long>(c.jobs[1]),
            static_cast<unsigned long long>(c.jobs[2]), static_cast<unsigned long long>(c.jobs[3]),
            static_cast<unsigned long long>(c.jobs[4]), static_cast<unsigned long long>(c.jobs[5]),
            static_cast<unsigned long long>(c.jobs[6]), rate);
        if (rate > 0 && left > 0) {
            (void)std::fprintf(stderr, ", about %.0f s left", static_cast<double>(left) / rate);
        }
        (void)std::fflush(stderr);
    }

    Store& store_;
    Sender sender_;
    const RunOptions& o_;
    Mqtt mqtt_;
    // Sealed frames not yet handed to the client, sent in the order they were claimed.
    std::deque<Outgoing> pending_;
    std::unordered_set<int> inflight_;
    std::vector<Incoming> acks_;
    std::int64_t first_ack_ms_ = 0;
    std::int64_t last_ack_ms_ = 0;
    std::int64_t connected_at_ms_ = 0;
    bool draining_ = false;
    std::int64_t next_service_ms_ = 0;
    bool reconnected_ = false;
    std::uint64_t published_ = 0;
    std::int64_t start_ms_ = 0;
    std::uint64_t start_settled_ = 0;
};

}  // namespace

// Wall-clock time, not a steady clock, because the deadlines it is compared with are kept in the
// store and must keep their meaning across restarts.
std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void run_sender(Store& store, const MasterKey& master, const RunOptions& options)
{
    Loop loop(store, master, options);
    loop.run();
}

}  // namespace mparse::fleet
