#include "mparse/fleet/runner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "mparse/fleet/mqtt.h"
#include "mparse/fleet/sender.h"

namespace mparse::fleet {

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr std::int64_t kAckBatchMs = 20;      // acknowledgements wait at most this for a commit
constexpr int kStoreWaitMs = 2;               // the store thread's nap when it found no work
constexpr int kNetWaitMs = 2;                 // the network thread's wait for the socket
constexpr std::size_t kTopicPage = 1000;      // acknowledgement topics read at a time
constexpr std::int64_t kIdleServiceMs = 100;  // a round that found nothing: the next after this
constexpr std::int64_t kCheckMs = 500;        // progress lines; idle checks at least this often
constexpr std::int64_t kIdleCheckMs = 50;     // idle checks at most this often
constexpr std::size_t kIdleListed = 10;       // jobs an unsettled idle line names
// After a (re)connect the broker first hands over what the session queued (a
// device's boot may be among it): nothing is sealed until that has come in and
// been recorded, i.e. until the acknowledgements pause this long, at most kDrainMaxMs.
constexpr std::int64_t kDrainQuietMs = 150;
constexpr std::int64_t kDrainMaxMs = 3000;

// What the network thread and the store thread hand each other, under one
// mutex. Bounded: at most a round of sealed copies waits for the network, at
// most a batch of acknowledgements (and what arrives while it is recorded)
// waits for the store, and at most one page of subscriptions.
struct Shared {
    std::mutex m;
    std::condition_variable wake_store;
    std::deque<Outgoing> ready;     // committed, not yet handed to the client
    std::size_t inflight = 0;       // handed to the client, no PUBACK yet
    std::vector<Incoming> acks;     // received, not yet recorded
    std::int64_t first_ack_ms = 0;  // when the oldest of acks came in
    std::int64_t last_ack_ms = 0;   // when the newest came in
    std::uint64_t connects = 0;     // connects and reconnects so far
    bool connected = false;
    std::vector<std::string> subscribe;  // acknowledgement topics to subscribe to
    bool finished = false;               // the store thread is done (idle, stopped or failed)
};

// The store thread: claims, seals and commits rounds, records acknowledgements
// in batches, and decides when the run is idle. Only this thread touches the
// store; only the network thread touches the MQTT client. A copy reaches the
// network thread only after the commit that stored it.
class StoreSide {
  public:
    StoreSide(Store& store, const MasterKey& master, const RunOptions& o, Shared& sh)
        : store_(store), sender_(store, master, o.timing), o_(o), sh_(sh)
    {
    }

    void set_broker_expiry(bool v5) { sender_.set_broker_expiry(v5); }

    void run()
    {
        // Connected to the store: nothing is sealed until the floor has grown
        // by the lead (a round opens the session then).
        sender_.start_session();
        std::int64_t next_check = 0;
        std::int64_t next_idle_check = 0;
        while (o_.stop == nullptr || !*o_.stop) {
            const std::int64_t now = now_ms();
            const bool worked = step(now);
            if (!worked) {
                wait();
            }
            if (now >= next_check) {
                next_check = now + kCheckMs;
                if (o_.progress) {
                    show_progress(now);
                }
            }
            // Idle is asked when a step found nothing to do, at most every
            // kIdleCheckMs (and every kCheckMs besides).
            if (o_.until_idle &&
                (now >= next_idle_check + kCheckMs || (!worked && now >= next_idle_check))) {
                next_idle_check = now + kIdleCheckMs;
                if (idle(now)) {
                    break;
                }
            }
        }
        flush_acks(true);
        if (o_.progress) {
            (void)std::fputc('\n', stderr);
        }
    }

  private:
    // One piece of work; false when there was none.
    bool step(std::int64_t now)
    {
        std::uint64_t connects = 0;
        bool connected = false;
        std::size_t waiting_copies = 0;
        {
            const std::lock_guard<std::mutex> lock(sh_.m);
            connects = sh_.connects;
            connected = sh_.connected;
            waiting_copies = sh_.ready.size() + sh_.inflight;
        }
        if (connects != connects_seen_) {
            // The client sends its own unacknowledged copies again; the store
            // has every in-flight job sent again besides.
            connects_seen_ = connects;
            store_.republish_all();
            next_service_ms_ = 0;
            connected_at_ms_ = now;
            {
                const std::lock_guard<std::mutex> lock(sh_.m);
                sh_.last_ack_ms = now;
            }
            draining_ = true;
            subscribe_others();
            return true;
        }
        if (flush_acks(false)) {
            next_service_ms_ = 0;  // acknowledgements may have opened windows
            return true;
        }
        if (draining(now) || !connected) {
            return false;
        }
        // One round ahead of the network: sealed while the last is published.
        if (waiting_copies < o_.batch && now >= next_service_ms_) {
            std::vector<Outgoing> out = sender_.service(now_ms(), o_.batch);
            next_service_ms_ = out.empty() ? now + kIdleServiceMs : 0;
            if (out.empty()) {
                return false;
            }
            const std::lock_guard<std::mutex> lock(sh_.m);
            std::move(out.begin(), out.end(), std::back_inserter(sh_.ready));
            return true;
        }
        return false;
    }

    // Sleeps until the network thread has something, at most a few ms.
    void wait()
    {
        std::unique_lock<std::mutex> lock(sh_.m);
        sh_.wake_store.wait_for(lock, std::chrono::milliseconds(kStoreWaitMs), [&] {
            return sh_.acks.size() >= o_.batch || sh_.connects != connects_seen_;
        });
    }

    // Records the received acknowledgements once there is a batch, once the
    // oldest has waited kAckBatchMs, or (all) at the end.
    bool flush_acks(bool all)
    {
        std::vector<Incoming> acks;
        {
            const std::lock_guard<std::mutex> lock(sh_.m);
            if (sh_.acks.empty()) {
                return false;
            }
            if (!all && sh_.acks.size() < o_.batch && now_ms() - sh_.first_ack_ms < kAckBatchMs) {
                return false;
            }
            acks.swap(sh_.acks);
        }
        sender_.record_acks(acks, now_ms());
        return true;
    }

    // True until what the session queued has come in: the acknowledgements
    // pause for kDrainQuietMs (or kDrainMaxMs pass) after a (re)connect.
    bool draining(std::int64_t now)
    {
        if (!draining_) {
            return false;
        }
        std::int64_t last_ack = 0;
        {
            const std::lock_guard<std::mutex> lock(sh_.m);
            last_ack = sh_.last_ack_ms;
        }
        if (now - last_ack >= kDrainQuietMs || now - connected_at_ms_ >= kDrainMaxMs) {
            draining_ = false;
        }
        return draining_;
    }

    // True when no job can still change, or when the only ones that can are
    // expiring jobs that only an acknowledgement can settle and none has come
    // for idle_grace_ms (then a line names them).
    bool idle(std::int64_t now)
    {
        std::int64_t last_ack = 0;
        {
            const std::lock_guard<std::mutex> lock(sh_.m);
            if (!sh_.ready.empty() || sh_.inflight != 0 || !sh_.acks.empty()) {
                return false;
            }
            last_ack = sh_.last_ack_ms;
        }
        if (store_.active_jobs() != 0) {
            unsettled_since_ms_ = 0;
            return false;
        }
        const Store::Expiring e = store_.expiring_jobs(kIdleListed);
        if (e.count == 0) {
            return true;
        }
        if (e.due_ms != kNever) {
            unsettled_since_ms_ = 0;  // the broker's expiry will settle some: wait for it
            return false;
        }
        if (unsettled_since_ms_ == 0) {
            unsettled_since_ms_ = now;
        }
        if (now - std::max(last_ack, unsettled_since_ms_) < o_.idle_grace_ms) {
            return false;
        }
        std::string ids;
        for (const std::int64_t id : e.first) {
            ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        }
        if (e.count > e.first.size()) {
            ids += " and " + std::to_string(e.count - e.first.size()) + " more";
        }
        (void)std::fprintf(
            stderr,
            "mparse_send: idle, but %llu %s still expiring (job %s): past the deadline, no "
            "longer sent, and no copy's broker expiry is known to settle them; only the "
            "device's acknowledgement can still tell whether they ran (none came for %lld "
            "s). See status --job ID.\n",
            static_cast<unsigned long long>(e.count), e.count == 1 ? "job is" : "jobs are",
            ids.c_str(), static_cast<long long>(o_.idle_grace_ms / 1000));
        return true;
    }

    // Hands the network thread the acknowledgement topics that "fleet/+/ack"
    // does not cover, a page at a time.
    void subscribe_others()
    {
        std::string after;
        for (;;) {
            std::vector<std::string> topics = store_.other_ack_topics(after, kTopicPage);
            const bool last = topics.size() < kTopicPage;
            if (!topics.empty()) {
                after = topics.back();
            }
            std::unique_lock<std::mutex> lock(sh_.m);
            sh_.wake_store.wait(
                lock, [&] { return sh_.subscribe.empty() || (o_.stop != nullptr && *o_.stop); });
            sh_.subscribe = std::move(topics);
            if (last) {
                return;
            }
        }
    }

    void show_progress(std::int64_t now)
    {
        if (isatty(STDERR_FILENO) == 0) {
            return;
        }
        const Counts c = store_.counts();
        const std::uint64_t settled = jobs_of_kind(c, StateKind::settled);
        const std::uint64_t left = jobs_of_kind(c, StateKind::active);
        if (start_ms_ == 0) {
            start_ms_ = now;
            start_settled_ = settled;
        }
        const double secs = static_cast<double>(now - start_ms_) / 1000.0;
        const double rate = secs > 0 ? static_cast<double>(settled - start_settled_) / secs : 0.0;
        const auto jobs = [&c](JobState s) {
            return static_cast<unsigned long long>(c.jobs[static_cast<std::size_t>(s)]);
        };
        (void)std::fprintf(stderr,
                           "\r\033[Kwaiting %llu, in flight %llu, done %llu, refused %llu, "
                           "expiring %llu, expired %llu, unknown %llu; %.0f/s",
                           jobs(JobState::waiting), jobs(JobState::in_flight), jobs(JobState::done),
                           jobs(JobState::refused), jobs(JobState::expiring),
                           jobs(JobState::expired), jobs(JobState::unknown), rate);
        if (rate > 0 && left > 0) {
            (void)std::fprintf(stderr, ", about %.0f s left", static_cast<double>(left) / rate);
        }
        (void)std::fflush(stderr);
    }

    Store& store_;
    Sender sender_;
    const RunOptions& o_;
    Shared& sh_;
    std::uint64_t connects_seen_ = 0;
    std::int64_t connected_at_ms_ = 0;
    bool draining_ = false;
    std::int64_t next_service_ms_ = 0;
    std::int64_t start_ms_ = 0;
    std::uint64_t start_settled_ = 0;
    std::int64_t unsettled_since_ms_ = 0;  // since when only acknowledgements can settle jobs
};

// The network thread (the caller's): publishes what the store thread
// committed, with at most max_inflight copies unacknowledged by the broker,
// and hands it the acknowledgements received.
class Loop {
  public:
    Loop(Store& store, const MasterKey& master, const RunOptions& o)
        : o_(o), mqtt_(mqtt_options(store, o)), store_side_(store, master, o, sh_)
    {
        mqtt_.on_message = [this](const std::string& topic, const std::uint8_t* p, int len,
                                  int /*mid*/) {
            const std::int64_t now = now_ms();
            const std::lock_guard<std::mutex> lock(sh_.m);
            sh_.last_ack_ms = now;
            if (sh_.acks.empty()) {
                sh_.first_ack_ms = now;
            }
            sh_.acks.push_back({topic, Bytes(p, p + len)});
            if (sh_.acks.size() >= o_.batch) {
                sh_.wake_store.notify_one();
            }
        };
        mqtt_.on_published = [this](int mid) {
            if (inflight_.erase(mid) > 0) {
                {
                    const std::lock_guard<std::mutex> lock(sh_.m);
                    sh_.inflight = inflight_.size();
                }
                crash_point("after-publish");
            }
        };
        mqtt_.on_connected = [this] {
            mqtt_.subscribe("fleet/+/ack");
            inflight_.clear();
            const std::lock_guard<std::mutex> lock(sh_.m);
            sh_.inflight = 0;
            ++sh_.connects;
            sh_.wake_store.notify_one();
        };
    }

    void run()
    {
        mqtt_.connect(kConnectTimeoutMs);
        store_side_.set_broker_expiry(mqtt_.v5());
        if (!mqtt_.v5()) {
            (void)std::fprintf(
                stderr,
                "mparse_send: the broker speaks MQTT 3.1.1: no message expiry, so a job "
                "past its deadline never ends expired (a copy may still be delivered)\n");
        }
        std::exception_ptr failure;
        std::thread store_thread([&] {
            try {
                store_side_.run();
            } catch (...) {
                failure = std::current_exception();
            }
            const std::lock_guard<std::mutex> lock(sh_.m);
            sh_.finished = true;
        });
        for (;;) {
            const bool more = publish_ready();
            mqtt_.loop(more ? 0 : kNetWaitMs);
            const std::lock_guard<std::mutex> lock(sh_.m);
            sh_.connected = mqtt_.connected();
            if (sh_.finished) {
                break;
            }
            if (sh_.acks.size() >= o_.batch || !sh_.subscribe.empty()) {
                sh_.wake_store.notify_one();
            }
        }
        store_thread.join();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

  private:
    static Mqtt::Options mqtt_options(Store& store, const RunOptions& o)
    {
        Mqtt::Options m;
        m.host = o.host;
        m.port = o.port;
        m.client_id =
            "mparse-send-" + store.fleet_id() + "-" + std::to_string(store.claim_sender_slot());
        return m;
    }

    // Subscribes what the store thread handed over and publishes what it
    // committed, up to max_inflight; true while more could go at once.
    bool publish_ready()
    {
        std::vector<std::string> topics;
        {
            const std::lock_guard<std::mutex> lock(sh_.m);
            topics.swap(sh_.subscribe);
        }
        for (const std::string& t : topics) {
            mqtt_.subscribe(t);
        }
        if (!topics.empty()) {
            sh_.wake_store.notify_one();
        }
        if (!mqtt_.connected()) {
            return false;
        }
        while (inflight_.size() < o_.max_inflight) {
            Outgoing x;
            {
                const std::lock_guard<std::mutex> lock(sh_.m);
                if (sh_.ready.empty()) {
                    return false;
                }
                x = std::move(sh_.ready.front());
                sh_.ready.pop_front();
                ++sh_.inflight;  // counted before the publish: never idle in between
            }
            crash_point("mid-publish");
            const int mid = mqtt_.publish(x.topic, x.frame, x.expiry_s);
            const std::lock_guard<std::mutex> lock(sh_.m);
            if (mid < 0) {
                // The connection is down: the job stays in flight in the store.
                sh_.ready.push_front(std::move(x));
                sh_.inflight = inflight_.size();
                return false;
            }
            inflight_.insert(mid);
            sh_.inflight = inflight_.size();
        }
        return false;
    }

    const RunOptions& o_;
    Shared sh_;
    Mqtt mqtt_;
    StoreSide store_side_;
    std::unordered_set<int> inflight_;  // message ids without a PUBACK
};

}  // namespace

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void run_sender(Store& store, const MasterKey& master, const RunOptions& options)
{
    RunOptions o = options;
    // A test setting: a short lead keeps the wait after connecting short.
    if (const char* lead = std::getenv("MPARSE_FLEET_TEST_LEAD")) {
        const long v = std::strtol(lead, nullptr, 10);
        if (v >= 1 && v <= 1 << 20) {
            o.timing.lead = static_cast<std::uint32_t>(v);
        }
    }
    Loop loop(store, master, o);
    loop.run();
}

}  // namespace mparse::fleet
