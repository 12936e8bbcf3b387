// Each job state's kind, which the sender's progress sums by.
#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>
#include <set>

#include "mparse/fleet/store.h"

namespace {

using mparse::fleet::Counts;
using mparse::fleet::is_terminal;
using mparse::fleet::jobs_of_kind;
using mparse::fleet::JobState;
using mparse::fleet::kStateCount;
using mparse::fleet::kStates;
using mparse::fleet::state_kind;
using mparse::fleet::state_name;
using mparse::fleet::StateKind;

// From the states' meanings: the sender works on a waiting or in-flight job;
// an expiring one is no longer sent but may still run; the rest are settled.
const struct {
    JobState state;
    StateKind kind;
} kExpected[] = {
    {JobState::waiting, StateKind::active},         {JobState::in_flight, StateKind::active},
    {JobState::done, StateKind::settled},           {JobState::refused, StateKind::settled},
    {JobState::expiring, StateKind::past_deadline}, {JobState::expired, StateKind::settled},
    {JobState::unknown, StateKind::settled},
};

TEST(StateKind, EveryStateHasItsKind)
{
    std::set<JobState> seen;
    for (const JobState s : kStates) {
        const auto* e = std::find_if(std::begin(kExpected), std::end(kExpected),
                                     [s](const auto& x) { return x.state == s; });
        ASSERT_NE(e, std::end(kExpected)) << state_name(s) << " has no kind in this test";
        EXPECT_EQ(state_kind(s), e->kind) << state_name(s);
        EXPECT_EQ(is_terminal(s), e->kind == StateKind::settled) << state_name(s);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), kStateCount);
}

TEST(StateKind, CountsSumByKind)
{
    // A distinct power of two per state: each sum shows which states it took.
    Counts c;
    for (std::size_t i = 0; i < kStateCount; ++i) {
        c.jobs[static_cast<std::size_t>(kStates[i])] = 1ULL << i;
    }
    const auto bit = [](JobState s) { return 1ULL << static_cast<unsigned>(s); };
    EXPECT_EQ(jobs_of_kind(c, StateKind::active),
              bit(JobState::waiting) | bit(JobState::in_flight));
    EXPECT_EQ(jobs_of_kind(c, StateKind::past_deadline), bit(JobState::expiring));
    EXPECT_EQ(jobs_of_kind(c, StateKind::settled), bit(JobState::done) | bit(JobState::refused) |
                                                       bit(JobState::expired) |
                                                       bit(JobState::unknown));
    EXPECT_EQ(jobs_of_kind(Counts{}, StateKind::settled), 0U);
}

}  // namespace
