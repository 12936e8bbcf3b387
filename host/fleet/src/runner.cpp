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
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "mparse/fleet/mqtt.h"
#include "mparse/fleet/sender.h"

namespace mparse::fleet {

namespace {

// The loop's own pacing, not a policy: how long each thread naps when it
// found nothing to do, and how much it reads or names at a time. Every
// retry, backoff, reconnect and batching setting is in Policy (rules.h).
constexpr int kStoreWaitMs = 2;            // the store thread's nap when it found no work
constexpr int kNetWaitMs = 2;              // the network thread's wait for the socket
constexpr std::size_t kTopicPage = 1000;   // acknowledgement topics read at a time
constexpr std::int64_t kCheckMs = 500;     // progress lines; idle checks at least this often
constexpr std::int64_t kIdleCheckMs = 50;  // idle checks at most this often
constexpr std::size_t kIdleListed = 10;    // jobs an unsettled idle line names
// Around the opening of the session: from when it should open (lead / 4 s
// after connecting to the store) until two floor steps after that (until then
// the devices with waiting jobs were put off by up to a step each), an empty
// round is asked again this soon instead of after the policy's
// idle_service_ms, so the first rounds that may seal come at most this late.
// Such a round finds no device due and writes nothing (no sync). Before the
// opening the usual tick (landing on the opening), so that the rounds that
// only put the waiting devices off, each a commit, stay as few as before.
constexpr std::int64_t kOpeningTickMs = 5;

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
    // How this runner receives acknowledgements, fixed at the first connect.
    AckRouting routing = AckRouting::automatic;
    std::string share_prefix;  // "$share/GROUP/" with shared subscriptions, else ""
    // With leases: the partitions this runner holds. What the broker kept of
    // the session may still hold subscriptions of partitions another runner
    // holds now: a message on one is recorded all the same, and its topic left.
    std::vector<bool> held = std::vector<bool>(kLeaseParts, false);
    // The partitions another live runner holds (as last read): a topic of
    // one of those is left (it subscribes to them); one of a partition nobody
    // holds yet is kept, so that no acknowledgement falls between two runners.
    std::vector<bool> elsewhere = std::vector<bool>(kLeaseParts, false);
    std::size_t pending_subacks = 0;  // subscriptions sent, not yet granted
    // A dead runner's broker session to drain (its client id), then to leave
    // with no subscription; adopt_done once that is over.
    std::string adopt;
    bool adopt_done = false;
    // At the end: leave the shared subscriptions (other runners live on and
    // take the acknowledgements; a session left subscribed would park its share).
    bool leave_shared = false;
    // Figures of the run (MPARSE_FLEET_STATS).
    std::uint64_t received = 0;  // messages on acknowledgement topics
};

// The store thread: claims, seals and commits rounds, records acknowledgements
// in batches, and decides when the run is idle. Only this thread touches the
// store; only the network thread touches the MQTT client. A copy reaches the
// network thread only after the commit that stored it.
class StoreSide {
  public:
    StoreSide(Store& store, const MasterKey& master, const RunOptions& o, Shared& sh)
        : store_(store), sender_(store, master, o.policy), o_(o), sh_(sh)
    {
    }

    // The runner's name in the lease table (its MQTT client id) and slot.
    void set_identity(const std::string& me, int slot)
    {
        me_ = me;
        slot_ = slot;
    }

    std::uint64_t ack_transactions() const { return ack_transactions_; }
    std::uint64_t ack_device_rows() const { return ack_device_rows_; }
    const AckTally& tally() const { return tally_; }

    void set_broker_expiry(bool v5) { sender_.set_broker_expiry(v5); }

    void run()
    {
        // Connected to the store: nothing is sealed until the floor has grown
        // by the lead (a round opens the session then).
        sender_.start_session();
        opens_ms_ = now_ms() + std::int64_t{o_.policy.lead} * kFloorStepMs;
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
        end_leases();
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
            if (routing() == AckRouting::leases) {
                // The broker may have lost the session: every held part again.
                const std::vector<int> held(held_.begin(), held_.end());
                held_.clear();
                change_subscriptions(held, {});
            }
            next_lease_ms_ = 0;
            return true;
        }
        if (now >= next_lease_ms_) {
            next_lease_ms_ = now + o_.policy.lease_renew_ms;
            try {
                tend_leases();
            } catch (const RetryError&) {
                next_lease_ms_ = now;  // lost to another runner's statement: again at once
            }
            return true;
        }
        if (flush_acks(false)) {
            next_service_ms_ = 0;  // acknowledgements may have opened windows
            return true;
        }
        if (draining(now) || !connected || subscribing()) {
            return false;
        }
        // One round ahead of the network: sealed while the last is published.
        if (waiting_copies < o_.batch && now >= next_service_ms_) {
            std::vector<Outgoing> out = sender_.service(now_ms(), o_.batch);
            std::int64_t tick = o_.policy.idle_service_ms;
            if (now < opens_ms_) {
                tick = std::min(tick, opens_ms_ - now);
            } else if (now < opens_ms_ + 2 * kFloorStepMs) {
                tick = std::min(tick, kOpeningTickMs);
            }
            next_service_ms_ = out.empty() ? now + tick : 0;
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
    // oldest has waited the policy's ack_batch_ms, or (all) at the end.
    bool flush_acks(bool all)
    {
        std::vector<Incoming> acks;
        {
            const std::lock_guard<std::mutex> lock(sh_.m);
            if (sh_.acks.empty()) {
                return false;
            }
            if (!all && sh_.acks.size() < o_.batch &&
                now_ms() - sh_.first_ack_ms < o_.policy.ack_batch_ms) {
                return false;
            }
            acks.swap(sh_.acks);
        }
        std::vector<std::string> topics(acks.size());
        std::transform(acks.begin(), acks.end(), topics.begin(),
                       [](const Incoming& a) { return a.topic; });
        std::sort(topics.begin(), topics.end());
        const AckTally t = sender_.record_acks(acks, now_ms());
        ++ack_transactions_;
        ack_device_rows_ +=
            static_cast<std::uint64_t>(std::unique(topics.begin(), topics.end()) - topics.begin());
        tally_.applied += t.applied;
        tally_.replayed += t.replayed;
        tally_.retired += t.retired;
        tally_.not_genuine += t.not_genuine;
        tally_.no_device += t.no_device;
        return true;
    }

    // With leases: subscriptions of this runner's partitions not granted yet
    // (a copy sealed now could be answered before the broker routes the answer here).
    bool subscribing()
    {
        const std::lock_guard<std::mutex> lock(sh_.m);
        return sh_.routing == AckRouting::leases &&
               (sh_.pending_subacks > 0 || !sh_.subscribe.empty());
    }

    AckRouting routing()
    {
        const std::lock_guard<std::mutex> lock(sh_.m);
        return sh_.routing;
    }

    // Every lease_renew_ms: the runner's heartbeat renewed; with leases, its
    // share of the partitions taken or renewed (and what it holds beyond its
    // share given back) and the subscriptions changed to match; with shared
    // subscriptions, the broker session of a runner whose heartbeat ran out
    // drained and left.
    void tend_leases()
    {
        const AckRouting r = routing();
        if (me_.empty() || r == AckRouting::automatic) {
            return;
        }
        (void)store_.take_lease(kLeaseParts + slot_, me_, o_.policy.lease_ms);
        if (!announced_) {
            // Runners that start together see each other before they share.
            announced_ = true;
            next_lease_ms_ = now_ms() + o_.policy.lease_announce_ms;
            return;
        }
        const Store::Leases l = store_.leases();
        std::vector<LeaseRow> rows(l.rows.size());
        std::transform(l.rows.begin(), l.rows.end(), rows.begin(), [](const Store::Lease& x) {
            return LeaseRow{x.part, x.holder, x.until_ms};
        });
        adopt_dead(rows, l.now_ms);
        if (r == AckRouting::shared) {
            return;
        }
        const LeasePlan plan = plan_leases(rows, l.now_ms, me_);
        {
            const std::lock_guard<std::mutex> lock(sh_.m);
            sh_.elsewhere.assign(kLeaseParts, false);
            for (const LeaseRow& x : rows) {
                if (x.part >= 0 && x.part < kLeaseParts && x.holder != me_ &&
                    x.until_ms > l.now_ms) {
                    sh_.elsewhere[static_cast<std::size_t>(x.part)] = true;
                }
            }
        }
        std::set<int> now_held;
        for (const int part : plan.renew) {
            if (store_.take_lease(part, me_, o_.policy.lease_ms)) {
                now_held.insert(part);
            }
        }
        for (const int part : plan.take) {
            crash_point("mid-takeover");
            if (store_.take_lease(part, me_, o_.policy.lease_ms)) {
                now_held.insert(part);
            }
        }
        for (const int part : plan.give_back) {
            store_.release_leases(me_, part);
        }
        std::vector<int> gained;
        std::vector<int> lost;
        std::set_difference(now_held.begin(), now_held.end(), held_.begin(), held_.end(),
                            std::back_inserter(gained));
        std::set_difference(held_.begin(), held_.end(), now_held.begin(), now_held.end(),
                            std::back_inserter(lost));
        change_subscriptions(gained, lost);
        if (++ticks_ % std::max<std::uint64_t>(o_.policy.resubscribe_rounds, 1) == 0 &&
            gained.empty()) {
            // Devices added since: their topics too (a subscription made
            // again changes nothing at the broker).
            const std::vector<int> all(held_.begin(), held_.end());
            held_.clear();
            change_subscriptions(all, {});
        }
        tended_ = true;
        if (now_held.size() < plan.renew.size() + plan.take.size()) {
            // Another runner won some of the parts reached for: again soon.
            next_lease_ms_ = now_ms() + o_.policy.lease_announce_ms;
        }
        if (!gained.empty()) {
            crash_point("after-takeover");
        }
    }

    // Subscribes to the acknowledgement topics of the devices of `gained`, a
    // page of devices at a time. Those of `lost` stay subscribed until a
    // message comes on one while another runner holds its partition (then it
    // is left): no acknowledgement is lost in between, and one that comes
    // twice meanwhile is recorded as a replay.
    void change_subscriptions(const std::vector<int>& gained, const std::vector<int>& lost)
    {
        for (const int p : gained) {
            held_.insert(p);
        }
        for (const int p : lost) {
            held_.erase(p);
        }
        {
            const std::lock_guard<std::mutex> lock(sh_.m);
            sh_.held.assign(kLeaseParts, false);
            for (const int p : held_) {
                sh_.held[static_cast<std::size_t>(p)] = true;
            }
        }
        if (gained.empty()) {
            return;
        }
        const std::set<int> in(gained.begin(), gained.end());
        std::string after;
        for (;;) {
            const auto page = store_.ack_topics(after, kTopicPage);
            std::vector<std::string> sub;
            for (const auto& [id, topic] : page) {
                if (in.count(lease_part(id)) != 0) {
                    sub.push_back(topic);
                }
            }
            if (!page.empty()) {
                after = page.back().first;
            }
            std::unique_lock<std::mutex> lock(sh_.m);
            sh_.wake_store.wait(
                lock, [&] { return sh_.subscribe.empty() || (o_.stop != nullptr && *o_.stop); });
            sh_.subscribe = std::move(sub);
            if (page.size() < kTopicPage) {
                return;
            }
        }
    }

    // A runner that died keeps its broker session: with shared subscriptions
    // the broker goes on handing that session its share of the
    // acknowledgements, with leases a copy of its partitions'. Once its
    // heartbeat has run out, one live runner (the one whose lease on that
    // heartbeat wins) drains the session and ends its subscriptions.
    void adopt_dead(const std::vector<LeaseRow>& rows, std::int64_t now)
    {
        for (const LeaseRow& x : rows) {
            if (x.part < kLeaseParts || x.holder == me_ || x.until_ms > now ||
                x.holder.rfind(kAdoptMark, 0) == 0) {
                continue;
            }
            const std::string dead = x.holder;
            // Taken under a name of its own: a runner that starts in that slot
            // meanwhile renews the heartbeat under the slot's name and wins.
            if (!store_.take_lease(x.part, std::string(kAdoptMark) + dead, o_.policy.lease_ms)) {
                continue;
            }
            crash_point("mid-takeover");
            {
                std::unique_lock<std::mutex> lock(sh_.m);
                sh_.adopt = dead;
                sh_.adopt_done = false;
                sh_.wake_store.wait(lock, [&] { return sh_.adopt_done || sh_.finished; });
            }
            store_.release_leases(std::string(kAdoptMark) + dead, x.part);
            crash_point("after-takeover");
            return;  // one at a time
        }
    }

    // At the end: the partitions given back (they go to the runners that
    // live on at once). When other runners live on, the heartbeat goes too
    // and the session leaves its shared subscriptions (they take the
    // acknowledgements). The last runner keeps them, so that the broker keeps
    // what comes while none runs, and leaves its heartbeat to run out: a
    // runner that starts later in another slot then drains that session.
    void end_leases()
    {
        if (me_.empty() || routing() == AckRouting::automatic) {
            return;
        }
        try {
            const Store::Leases l = store_.leases();
            bool others = false;
            for (const Store::Lease& x : l.rows) {
                others = others || (x.part >= kLeaseParts && x.holder != me_ &&
                                    x.holder.rfind(kAdoptMark, 0) != 0 && x.until_ms > l.now_ms);
            }
            if (others) {
                store_.release_leases(me_, -1);
            } else {
                for (const int part : held_) {
                    store_.release_leases(me_, part);
                }
            }
            const std::lock_guard<std::mutex> lock(sh_.m);
            sh_.leave_shared = others;
        } catch (const StoreError&) {
            // The leases run out by themselves.
        }
    }

    // True until what the session queued has come in: the acknowledgements
    // pause for drain_quiet_ms (or drain_max_ms pass) after a (re)connect.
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
        if (now - last_ack >= o_.policy.drain_quiet_ms ||
            now - connected_at_ms_ >= o_.policy.drain_max_ms) {
            draining_ = false;
        }
        return draining_;
    }

    // True when no job can still change, or when the only ones that can are
    // expiring jobs that only an acknowledgement can settle and none has come
    // for idle_grace_ms (then a line names them).
    bool idle(std::int64_t now)
    {
        if (routing() == AckRouting::leases && (!tended_ || subscribing())) {
            return false;  // the partitions' subscriptions are not made yet
        }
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
    // does not cover, a page at a time (with leases, the partitions' topics
    // cover them).
    void subscribe_others()
    {
        if (routing() == AckRouting::leases) {
            return;
        }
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

    static constexpr const char* kAdoptMark = "adopting:";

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
    std::int64_t opens_ms_ = 0;  // when the session should open (this clock)
    std::int64_t start_ms_ = 0;
    std::uint64_t start_settled_ = 0;
    std::int64_t unsettled_since_ms_ = 0;  // since when only acknowledgements can settle jobs
    std::string me_;
    int slot_ = 0;
    std::int64_t next_lease_ms_ = 0;
    std::set<int> held_;       // partitions leased and subscribed to
    bool tended_ = false;      // leases taken and subscriptions handed over once
    bool announced_ = false;   // the heartbeat written once
    std::uint64_t ticks_ = 0;  // lease rounds so far
    std::uint64_t ack_transactions_ = 0;
    std::uint64_t ack_device_rows_ = 0;  // device rows the acknowledgement commits locked
    AckTally tally_;
};

// The network thread (the caller's): publishes what the store thread
// committed, with at most max_inflight copies unacknowledged by the broker,
// and hands it the acknowledgements received.
class Loop {
  public:
    Loop(Store& store, const MasterKey& master, const RunOptions& o)
        : o_(o), mqtt_(mqtt_options(store, o, &slot_)), store_side_(store, master, o, sh_)
    {
        sh_.routing = o.acks;
        sh_.share_prefix = "$share/mparse-" + store.fleet_id() + "/";
        client_prefix_ = "mparse-send-" + store.fleet_id() + "-";
        store_side_.set_identity(client_prefix_ + std::to_string(slot_), slot_);
        mqtt_.on_message = [this](const std::string& topic, const std::uint8_t* p, int len,
                                  int mid) { receive(topic, p, len, mid); };
        mqtt_.on_published = [this](int mid) {
            if (inflight_.erase(mid) > 0) {
                {
                    const std::lock_guard<std::mutex> lock(sh_.m);
                    sh_.inflight = inflight_.size();
                }
                crash_point("after-publish");
            }
        };
        mqtt_.on_subscribed = [this] {
            const std::lock_guard<std::mutex> lock(sh_.m);
            if (sh_.pending_subacks > 0) {
                --sh_.pending_subacks;
            }
        };
        mqtt_.on_connected = [this] {
            const std::lock_guard<std::mutex> lock(sh_.m);
            if (sh_.routing == AckRouting::automatic) {
                sh_.routing =
                    mqtt_.shared_subscriptions() ? AckRouting::shared : AckRouting::leases;
            }
            if (sh_.routing == AckRouting::shared) {
                // A session an older sender left holds the plain filter.
                mqtt_.unsubscribe(kAllAcks);
                mqtt_.subscribe(sh_.share_prefix + kAllAcks);
            } else {
                sh_.share_prefix.clear();  // the partitions' topics, subscribed by the store side
            }
            inflight_.clear();
            sh_.inflight = 0;
            sh_.pending_subacks = 0;  // those of the lost connection never come
            ++sh_.connects;
            sh_.wake_store.notify_one();
        };
    }

    void run()
    {
        mqtt_.connect(o_.policy.connect_timeout_ms);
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
            std::string adopt;
            {
                const std::lock_guard<std::mutex> lock(sh_.m);
                sh_.connected = mqtt_.connected();
                if (sh_.finished) {
                    break;
                }
                if (sh_.acks.size() >= o_.batch || !sh_.subscribe.empty()) {
                    sh_.wake_store.notify_one();
                }
                adopt = sh_.adopt;
            }
            if (!adopt.empty()) {
                drain_session(adopt);
                const std::lock_guard<std::mutex> lock(sh_.m);
                sh_.adopt.clear();
                sh_.adopt_done = true;
                sh_.wake_store.notify_one();
            }
        }
        store_thread.join();
        // Subscriptions handed over last still go out (the session keeps
        // them for the next run).
        (void)publish_ready();
        mqtt_.loop(0);
        bool leave = false;
        std::string prefix;
        {
            const std::lock_guard<std::mutex> lock(sh_.m);
            leave = sh_.leave_shared && sh_.routing == AckRouting::shared;
            prefix = sh_.share_prefix;
        }
        if (leave && mqtt_.connected()) {
            mqtt_.unsubscribe(prefix + kAllAcks);
        }
        mqtt_.disconnect(1000);
        write_stats();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

  private:
    static constexpr const char* kAllAcks = "fleet/+/ack";

    static Mqtt::Options mqtt_options(Store& store, const RunOptions& o, int* slot)
    {
        Mqtt::Options m;
        m.policy = o.policy;
        m.host = o.host;
        m.port = o.port;
        *slot = store.claim_sender_slot();
        m.client_id = "mparse-send-" + store.fleet_id() + "-" + std::to_string(*slot);
        return m;
    }

    // A message on an acknowledgement topic (from this runner's session, or
    // from a dead runner's being drained): queued for the store thread.
    void receive(const std::string& topic, const std::uint8_t* p, int len, int /*mid*/)
    {
        const std::int64_t now = now_ms();
        const std::lock_guard<std::mutex> lock(sh_.m);
        if (sh_.routing == AckRouting::leases && topic.size() > 9 &&
            topic.compare(0, 6, "fleet/") == 0 && topic.compare(topic.size() - 4, 4, "/ack") == 0) {
            const std::string id = topic.substr(6, topic.size() - 10);
            const auto part = static_cast<std::size_t>(lease_part(id));
            if (!sh_.held[part] && sh_.elsewhere[part]) {
                // Once left, nothing more comes on it but what was on its way.
                mqtt_.unsubscribe(topic);
            }
        }
        ++sh_.received;
        sh_.last_ack_ms = now;
        if (sh_.acks.empty()) {
            sh_.first_ack_ms = now;
        }
        sh_.acks.push_back({topic, Bytes(p, p + len)});
        if (sh_.acks.size() >= o_.batch) {
            sh_.wake_store.notify_one();
        }
    }

    // Connects as a dead runner (its client id), takes what its session
    // parked until the messages pause for drain_quiet_ms (at most
    // drain_max_ms), then ends the session's subscriptions (a fresh connect)
    // so that the broker parks nothing more there. This runner's own client
    // keeps running meanwhile.
    void drain_session(const std::string& client_id)
    {
        Mqtt::Options m;
        m.policy = o_.policy;
        m.host = o_.host;
        m.port = o_.port;
        m.client_id = client_id;
        Mqtt other(m);
        other.on_message = [this](const std::string& topic, const std::uint8_t* p, int len,
                                  int mid) { receive(topic, p, len, mid); };
        try {
            other.connect(o_.policy.connect_timeout_ms);
            const std::int64_t start = now_ms();
            std::int64_t last = start;
            std::uint64_t seen = 0;
            while (other.connected() && now_ms() - last < o_.policy.drain_quiet_ms &&
                   now_ms() - start < o_.policy.drain_max_ms) {
                other.loop(kNetWaitMs);
                mqtt_.loop(0);
                const std::lock_guard<std::mutex> lock(sh_.m);
                if (sh_.received != seen) {
                    seen = sh_.received;
                    last = now_ms();
                }
            }
            other.reconnect_fresh(o_.policy.connect_timeout_ms);
            other.disconnect(o_.policy.connect_timeout_ms);
        } catch (const BadInput& e) {
            (void)std::fprintf(stderr, "mparse_send: could not drain %s's session: %s\n",
                               client_id.c_str(), e.what());
        }
    }

    // MPARSE_FLEET_STATS=FILE: a line of this run's acknowledgement figures.
    void write_stats()
    {
        const char* path = std::getenv("MPARSE_FLEET_STATS");
        if (path == nullptr || *path == '\0') {
            return;
        }
        std::FILE* f = std::fopen(path, "a");
        if (f == nullptr) {
            return;
        }
        const AckTally& t = store_side_.tally();
        {
            const std::lock_guard<std::mutex> lock(sh_.m);
            const char* routing = sh_.routing == AckRouting::shared   ? "shared"
                                  : sh_.routing == AckRouting::leases ? "leases"
                                                                      : "automatic";
            (void)std::fprintf(
                f,
                "{\"routing\": \"%s\", \"received\": %llu, \"ack_transactions\": %llu, "
                "\"device_rows\": %llu, \"applied\": %llu, \"replayed\": %llu, "
                "\"retired\": %llu, \"not_genuine\": %llu, \"no_device\": %llu}\n",
                routing, static_cast<unsigned long long>(sh_.received),
                static_cast<unsigned long long>(store_side_.ack_transactions()),
                static_cast<unsigned long long>(store_side_.ack_device_rows()),
                static_cast<unsigned long long>(t.applied),
                static_cast<unsigned long long>(t.replayed),
                static_cast<unsigned long long>(t.retired),
                static_cast<unsigned long long>(t.not_genuine),
                static_cast<unsigned long long>(t.no_device));
        }
        (void)std::fclose(f);
    }

    // Subscribes what the store thread handed over and publishes what it
    // committed, up to max_inflight; true while more could go at once.
    bool publish_ready()
    {
        std::vector<std::string> topics;
        std::string prefix;
        {
            const std::lock_guard<std::mutex> lock(sh_.m);
            topics.swap(sh_.subscribe);
            prefix = sh_.share_prefix;
            sh_.pending_subacks += topics.size();  // counted at once: never "none pending" between
        }
        // Those that fail (the connection is down) all go again after the reconnect.
        const auto failed = static_cast<std::size_t>(
            std::count_if(topics.begin(), topics.end(),
                          [&](const std::string& t) { return !mqtt_.subscribe(prefix + t); }));
        if (!topics.empty()) {
            const std::lock_guard<std::mutex> lock(sh_.m);
            sh_.pending_subacks -= std::min(failed, sh_.pending_subacks);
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
    int slot_ = 0;  // set by mqtt_options, before mqtt_ is made
    Shared sh_;
    Mqtt mqtt_;
    StoreSide store_side_;
    std::unordered_set<int> inflight_;  // message ids without a PUBACK
    std::string client_prefix_;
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
            o.policy.lead = static_cast<std::uint32_t>(v);
        }
    }
    // A test setting: short leases, so that a dead runner's are taken over
    // within moments (renewed five times within one).
    if (const char* lease = std::getenv("MPARSE_FLEET_TEST_LEASE_MS")) {
        const long v = std::strtol(lease, nullptr, 10);
        if (v >= 100 && v <= 3600000) {
            o.policy.lease_ms = v;
            o.policy.lease_renew_ms = v / 5;
        }
    }
    // A test setting (and for a broker that offers shared subscriptions
    // badly): how acknowledgements are split.
    if (const char* acks = std::getenv("MPARSE_FLEET_ACKS")) {
        const std::string v = acks;
        o.acks = v == "shared" ? AckRouting::shared : v == "leases" ? AckRouting::leases : o.acks;
    }
    Loop loop(store, master, o);
    loop.run();
}

}  // namespace mparse::fleet
