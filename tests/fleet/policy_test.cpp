// The fleet's pure rules, table by table: every wait of the policy with its
// doubling and its cap, every move of the job state machine (allowed and
// refused), and when a device is due again. The expected values are worked
// out from the rules as rules.h states them, not read from the code.
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mparse/fleet/rules.h"

namespace {

using mparse::fleet::Changes;
using mparse::fleet::DeviceWork;
using mparse::fleet::Floors;
using mparse::fleet::Job;
using mparse::fleet::JobState;
using mparse::fleet::kNever;
using mparse::fleet::Policy;

// --- The waits -------------------------------------------------------------

enum class Wait { republish, store_retry, reconnect };

// One row of the wait table: wait_of() picks the function, and tries counts from 1. The expected
// value is the first wait times 2^(tries - 1), cut to the cap.
struct WaitCase {
    const char* name;
    Wait wait;
    std::uint32_t tries;
    Policy policy;
    std::int64_t expected_ms;
};

// No cap here is a doubling of its first wait: 3, 6, 12, 24 is cut to 20; 7, 14, 28, 56 to 50;
// 100, 200, 400 to 250. The three pairs differ, so a function that read another wait's fields
// would give a wrong number.
Policy custom()
{
    Policy p;
    p.republish_first_ms = 3;
    p.republish_max_ms = 20;
    p.store_retry_first_ms = 7;
    p.store_retry_max_ms = 50;
    p.reconnect_first_ms = 100;
    p.reconnect_max_ms = 250;
    return p;
}

// Passes the row's tries and policy to the function it names, so that one test body serves all
// three waits.
std::int64_t wait_of(const WaitCase& c)
{
    switch (c.wait) {
        case Wait::republish:
            return mparse::fleet::republish_wait(c.tries, c.policy);
        case Wait::store_retry:
            return mparse::fleet::store_retry_wait(c.tries, c.policy);
        case Wait::reconnect:
            return mparse::fleet::reconnect_wait(c.tries, c.policy);
    }
    // Reached only for a value outside the enum; -1 matches no expected wait, so such a row fails.
    return -1;
}

// With the defaults, 5000 x 2^5 = 160000 and 500 x 2^4 = 8000 land right on their caps, while 1 x
// 2^8 = 256 is cut to 200. The row with 4000000000 tries is there for the arithmetic: doubling
// that often without a stop at the cap would overflow.
const WaitCase kWaits[] = {
    // Republishing with the defaults: 5 s, doubling, at most 160 s.
    {"republish_first_copy", Wait::republish, 1, Policy{}, 5000},
    {"republish_second_doubles", Wait::republish, 2, Policy{}, 10000},
    {"republish_third_doubles_again", Wait::republish, 3, Policy{}, 20000},
    {"republish_fourth", Wait::republish, 4, Policy{}, 40000},
    {"republish_fifth", Wait::republish, 5, Policy{}, 80000},
    {"republish_sixth_reaches_the_cap", Wait::republish, 6, Policy{}, 160000},
    {"republish_seventh_held_at_the_cap", Wait::republish, 7, Policy{}, 160000},
    {"republish_hundredth_held_at_the_cap", Wait::republish, 100, Policy{}, 160000},
    {"republish_far_held_at_the_cap", Wait::republish, 4000000000U, Policy{}, 160000},
    // A cap that is not a power of two of the first wait: cut, not passed.
    {"republish_custom_first", Wait::republish, 1, custom(), 3},
    {"republish_custom_doubles", Wait::republish, 2, custom(), 6},
    {"republish_custom_third", Wait::republish, 3, custom(), 12},
    {"republish_custom_cut_at_the_cap", Wait::republish, 4, custom(), 20},
    {"republish_custom_held", Wait::republish, 9, custom(), 20},
    // Store retries with the defaults: 1 ms, doubling, at most 200 ms.
    {"store_retry_first", Wait::store_retry, 1, Policy{}, 1},
    {"store_retry_second", Wait::store_retry, 2, Policy{}, 2},
    {"store_retry_fifth", Wait::store_retry, 5, Policy{}, 16},
    {"store_retry_eighth", Wait::store_retry, 8, Policy{}, 128},
    {"store_retry_ninth_cut_at_the_cap", Wait::store_retry, 9, Policy{}, 200},
    {"store_retry_last_held", Wait::store_retry, 50, Policy{}, 200},
    {"store_retry_custom_second", Wait::store_retry, 2, custom(), 14},
    {"store_retry_custom_cut", Wait::store_retry, 4, custom(), 50},
    // Reconnects with the defaults: 0.5 s, doubling, at most 8 s.
    {"reconnect_first", Wait::reconnect, 1, Policy{}, 500},
    {"reconnect_second", Wait::reconnect, 2, Policy{}, 1000},
    {"reconnect_fourth", Wait::reconnect, 4, Policy{}, 4000},
    {"reconnect_fifth_reaches_the_cap", Wait::reconnect, 5, Policy{}, 8000},
    {"reconnect_held", Wait::reconnect, 1000, Policy{}, 8000},
    {"reconnect_custom_second", Wait::reconnect, 2, custom(), 200},
    {"reconnect_custom_cut", Wait::reconnect, 3, custom(), 250},
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class PolicyWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(PolicyWaits, DoublesUpToItsCap)
{
    const WaitCase& c = GetParam();
    EXPECT_EQ(wait_of(c), c.expected_ms);
}

INSTANTIATE_TEST_SUITE_P(Table, PolicyWaits, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<WaitCase>& i) {
                             // gtest accepts only letters, digits and underscores here, and no
                             // name twice in a table.
                             return std::string(i.param.name);
                         });

// A copy's wait never shrinks and never passes the cap, whatever the count.
TEST(PolicyWaitsAll, NeverShrinkNeverPassTheCap)
{
    const Policy p;
    std::int64_t before = 0;
    // 64 copies are enough to show an overflow: 5000 x 2^(n - 1) no longer fits in 64 signed bits
    // from n = 52 on, and a wrapped value would break one of the two bounds.
    for (std::uint32_t n = 1; n <= 64; ++n) {
        const std::int64_t w = mparse::fleet::republish_wait(n, p);
        EXPECT_GE(w, before) << "copy " << n;
        EXPECT_LE(w, p.republish_max_ms) << "copy " << n;
        before = w;
    }
}

// --- The state machine -------------------------------------------------------

const std::set<std::pair<JobState, JobState>> kAllowed = {
    {JobState::waiting, JobState::in_flight}, {JobState::waiting, JobState::expired},
    {JobState::in_flight, JobState::done},    {JobState::in_flight, JobState::refused},
    {JobState::in_flight, JobState::unknown}, {JobState::in_flight, JobState::expiring},
    {JobState::expiring, JobState::done},     {JobState::expiring, JobState::refused},
    {JobState::expiring, JobState::unknown},  {JobState::expiring, JobState::expired},
};

// A pair of states to try, allowed or not; kAllowed decides which outcome the test expects.
struct Move {
    JobState from;
    JobState to;
};

// Pairs each state in kStates with each, itself included. kAllowed has no pair of equal states, so
// a move to the same state has to be refused as well.
std::vector<Move> every_move()
{
    std::vector<Move> all;
    for (const JobState from : mparse::fleet::kStates) {
        std::transform(std::begin(mparse::fleet::kStates), std::end(mparse::fleet::kStates),
                       std::back_inserter(all), [from](JobState to) {
                           return Move{from, to};
                       });
    }
    return all;
}

void PrintTo(const Move& m, std::ostream* os)
{
    *os << mparse::fleet::state_name(m.from) << " -> " << mparse::fleet::state_name(m.to);
}

class JobMoves : public ::testing::TestWithParam<Move> {};

TEST_P(JobMoves, AllowedOrRefusedAsTheMachineSays)
{
    const Move m = GetParam();
    Job j;
    j.id = 42;
    j.state = m.from;
    // Starts empty, so the sizes checked below count what this one move recorded.
    Changes out;
    if (kAllowed.count({m.from, m.to}) != 0) {
        mparse::fleet::move_job(j, m.to, "because", 1234, out);
        EXPECT_EQ(j.state, m.to);
        // One move records one job and one event, no more. ASSERT stops the test before [0] is
        // read from an empty list.
        ASSERT_EQ(out.jobs.size(), 1U);
        EXPECT_EQ(out.jobs[0].state, m.to);
        ASSERT_EQ(out.events.size(), 1U);
        EXPECT_EQ(out.events[0].job_id, 42);
        EXPECT_EQ(out.events[0].at_ms, 1234);
        // Looks for the reason inside the text, so the event may say more than that.
        EXPECT_NE(out.events[0].what.find("because"), std::string::npos);
    } else {
        // The refusal has to come before anything is written: the job keeps its state and no
        // half-recorded change is left in out.
        EXPECT_THROW(mparse::fleet::move_job(j, m.to, "because", 1234, out), std::logic_error);
        EXPECT_EQ(j.state, m.from) << "a refused move changes nothing";
        EXPECT_TRUE(out.jobs.empty());
        EXPECT_TRUE(out.events.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPair, JobMoves, ::testing::ValuesIn(every_move()),
                         [](const ::testing::TestParamInfo<Move>& i) {
                             // The state names become part of a gtest name, so they may hold only
                             // letters, digits and underscores.
                             return std::string(mparse::fleet::state_name(i.param.from)) + "_to_" +
                                    mparse::fleet::state_name(i.param.to);
                         });

TEST(JobMovesAll, TenAllowedNoneOutOfATerminalState)
{
    // A set merges equal pairs, so a pair entered twice in place of another would show up here as
    // nine.
    EXPECT_EQ(kAllowed.size(), 10U);
    for (const auto& m : kAllowed) {
        EXPECT_FALSE(mparse::fleet::is_terminal(m.first)) << mparse::fleet::state_name(m.first);
    }
}

// --- Due times ----------------------------------------------------------------

constexpr std::int64_t kNow = 1800000000000;  // a clock reading past the counter epoch

// A session opened just now: its floor equals the current one, both derived from kNow. The lead of
// 128 limits how far a new counter may run ahead of the floor, which the held-by-the-lead case
// relies on.
Floors open_floors()
{
    Floors f;
    f.open = true;
    f.now = mparse::fleet::counter_floor(kNow);
    f.session = f.now;
    f.lead = 128;
    return f;
}

// A job published once under key version 1. The caller chooses the time of the next copy and the
// deadline, the two times that due_time weighs against each other.
Job in_flight(std::uint32_t counter, std::int64_t next_publish_ms, std::int64_t deadline_ms)
{
    Job j;
    j.state = JobState::in_flight;
    j.key_version = 1;
    j.counter = counter;
    j.publishes = 1;
    j.next_publish_ms = next_publish_ms;
    j.deadline_ms = deadline_ms;
    return j;
}

// The deadline is already past, so it cannot be the next due time. What is left is the broker's
// expiry, which counts only with both flags set: the cases below expect kNever when either is
// missing.
Job expiring(bool not_run, bool sure, std::int64_t broker_expiry_ms)
{
    Job j;
    j.state = JobState::expiring;
    j.key_version = 1;
    j.counter = 3;
    j.not_run = not_run;
    j.expiry_sure = sure;
    j.broker_expiry_ms = broker_expiry_ms;
    j.deadline_ms = kNow - 1;
    return j;
}

DeviceWork with_waiting(std::uint64_t count, std::int64_t deadline_ms)
{
    DeviceWork w;
    w.device.id = "d";
    // The next counter sits right on the session's floor, so neither the window nor the lead holds
    // the waiting jobs back unless a case changes it.
    w.device.next = open_floors().session;
    for (std::uint64_t i = 0; i < count; ++i) {
        Job j;
        // Ids count from 1, so a test can tell which of the jobs is left.
        j.id = static_cast<std::int64_t>(i + 1);
        j.deadline_ms = deadline_ms;
        w.waiting.push_back(j);
    }
    w.waiting_count = count;
    // The count and the earliest deadline are kept beside the list and have to agree with it; with
    // no job waiting the deadline is kNever.
    w.waiting_deadline_ms = count > 0 ? deadline_ms : kNever;
    return w;
}

// One row for due_time: the work and the floors go in, and expected is an absolute time in ms, or
// kNever.
struct DueCase {
    const char* name;
    DeviceWork work;
    Floors floors;
    std::int64_t expected;
};

std::vector<DueCase> due_cases()
{
    const Policy p;
    std::vector<DueCase> c;
    c.push_back({"nothing_to_do_never", DeviceWork{}, open_floors(), kNever});
    // Something can be sealed at once, so the device is due now and not at the deadline a minute
    // away.
    c.push_back({"waiting_with_room_now", with_waiting(2, kNow + 60000), open_floors(), kNow});
    {
        Floors closed = open_floors();
        // Nothing can be sealed while the session is closed, so the device is looked at again one
        // floor step later. The second case has a deadline 100 ms away, sooner than that step, and
        // the earlier time wins.
        closed.open = false;
        c.push_back({"waiting_before_the_session_opens_one_floor_step",
                     with_waiting(1, kNow + 60000), closed, kNow + mparse::fleet::kFloorStepMs});
        c.push_back({"waiting_closed_session_deadline_sooner", with_waiting(1, kNow + 100), closed,
                     kNow + 100});
    }
    {
        // The window is full (64 in flight from counter s): the deadline of
        // the waiting job is all that is due, and the in-flight copies.
        DeviceWork w = with_waiting(1, kNow + 90000);
        // The jobs take counters s to s + kWindow - 1, and next follows them. Their copies (120 s)
        // and deadlines (300 s) lie beyond the waiting job's 90 s, so that deadline comes first.
        const std::uint64_t s = open_floors().session;
        for (std::uint32_t i = 0; i < mparse::fleet::kWindow; ++i) {
            w.open.push_back(
                in_flight(static_cast<std::uint32_t>(s + i), kNow + 120000, kNow + 300000));
        }
        w.device.next = s + mparse::fleet::kWindow;
        c.push_back({"window_full_waits_for_the_deadline", w, open_floors(), kNow + 90000});
    }
    {
        // Held by the lead: the floor has to reach first - lead + 1.
        DeviceWork w = with_waiting(1, kNow + 600000);
        const Floors f = open_floors();
        // With the lead of 128, next is now + 131, and the floor has to reach 131 - 128 + 1 = 4
        // above its present value. It rises by one per kFloorStepMs.
        w.device.next = f.now + f.lead + 3;  // 4 steps until it may be sealed
        c.push_back({"held_by_the_lead_until_the_floor_catches_up", w, f,
                     kNow + 4 * mparse::fleet::kFloorStepMs});
    }
    {
        DeviceWork w;
        w.open.push_back(in_flight(5, kNow + p.republish_first_ms, kNow + 60000));
        c.push_back(
            {"in_flight_republish_before_deadline", w, open_floors(), kNow + p.republish_first_ms});
    }
    {
        DeviceWork w;
        // The other way round from the case before: the deadline at 20 s comes ahead of the copy
        // at 50 s.
        w.open.push_back(in_flight(5, kNow + 50000, kNow + 20000));
        c.push_back({"in_flight_deadline_before_republish", w, open_floors(), kNow + 20000});
    }
    {
        DeviceWork w;
        w.open.push_back(in_flight(5, kNow + 50000, kNow + 70000));
        // The later entry in the list is the earlier in time, so looking at the first open job
        // alone would give 50 s and not 30 s.
        w.open.push_back(in_flight(6, kNow + 30000, kNow + 70000));
        c.push_back({"earliest_of_several_copies", w, open_floors(), kNow + 30000});
    }
    {
        DeviceWork w;
        // Both flags are set, so the job can be closed by time alone, but only p.expiry_margin_ms
        // after the broker's expiry and not at the expiry itself.
        w.open.push_back(expiring(true, true, kNow + 5000));
        c.push_back({"expiring_not_run_broker_expiry_plus_margin", w, open_floors(),
                     kNow + 5000 + p.expiry_margin_ms});
    }
    {
        DeviceWork w;
        // Without a sure expiry no moment can be named from which the broker's copy is gone, so
        // time alone makes nothing due.
        w.open.push_back(expiring(true, false, kNow + 5000));
        c.push_back({"expiring_without_sure_expiry_never", w, open_floors(), kNever});
    }
    {
        DeviceWork w;
        // The expiry is sure, but the job is not shown as not run; waiting would not settle that,
        // so again nothing is due.
        w.open.push_back(expiring(false, true, kNow + 5000));
        c.push_back({"expiring_not_proven_never", w, open_floors(), kNever});
    }
    {
        DeviceWork w = with_waiting(1, kNow + 60000);
        // A rotation to version 2 is wanted and no command is open under the old key, so the
        // switch can be made now.
        w.device.rotate_to = 2;
        c.push_back({"rotation_free_to_switch_now", w, open_floors(), kNow});
    }
    {
        DeviceWork w = with_waiting(1, kNow + 60000);
        w.device.rotate_to = 2;
        // This job still uses key version 1 and holds up the switch. The waiting job therefore
        // does not make the device due now; the next event is the copy at 7 s, ahead of both
        // deadlines.
        w.open.push_back(in_flight(5, kNow + 7000, kNow + 90000));
        c.push_back({"rotation_waiting_for_its_old_commands", w, open_floors(), kNow + 7000});
    }
    return c;
}

void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }

class DueTimes : public ::testing::TestWithParam<DueCase> {};

TEST_P(DueTimes, AsTheRulesSay)
{
    const DueCase& c = GetParam();
    // The same kNow the table was built from, so the expected times compare exactly, with no
    // tolerance.
    EXPECT_EQ(mparse::fleet::due_time(c.work, kNow, Policy{}, c.floors), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DueTimes, ::testing::ValuesIn(due_cases()),
                         [](const ::testing::TestParamInfo<DueCase>& i) {
                             return std::string(i.param.name);
                         });

// --- Time moving jobs ------------------------------------------------------------

TEST(PolicyTime, DeadlinesMoveWaitingAndInFlightJobs)
{
    const Policy p;
    // Both jobs start with a deadline at kNow and the second is then moved 1 ms later, so one
    // falls on each side of the limit. waiting_deadline_ms stays right, as the earlier of the two
    // is still kNow.
    DeviceWork w = with_waiting(2, kNow);
    w.waiting[1].deadline_ms = kNow + 1;
    w.open.push_back(in_flight(5, kNow + 1000, kNow));
    w.open.push_back(in_flight(6, kNow + 1000, kNow + 1));
    // The expiry plus the margin is exactly kNow, the first moment at which the job may be closed.
    // The last open job below is 1 ms short of that.
    Job gone = expiring(true, true, kNow - p.expiry_margin_ms);
    gone.unseen_uplink = 1;
    w.open.push_back(gone);
    w.open.push_back(expiring(true, true, kNow - p.expiry_margin_ms + 1));
    Changes out;
    mparse::fleet::apply_time(w, kNow, p, out);
    ASSERT_EQ(w.waiting.size(), 1U) << "the job at its deadline expired, not the one after";
    EXPECT_EQ(w.waiting[0].id, 2);
    // The separate count has to go down with the list, from 2 to 1.
    EXPECT_EQ(w.waiting_count, 1U);
    // The positions are still those of the push_back calls above: apply_time changes the states of
    // open jobs in place and leaves even an expired one in the list.
    EXPECT_EQ(w.open[0].state, JobState::expiring) << "at its deadline";
    EXPECT_EQ(w.open[1].state, JobState::in_flight) << "before its deadline";
    EXPECT_EQ(w.open[2].state, JobState::expired) << "broker expiry + margin reached";
    EXPECT_EQ(w.open[3].state, JobState::expiring) << "one ms before expiry + margin";
}

}  // namespace
