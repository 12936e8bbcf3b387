// Runners that split the devices: the lease rule (which partitions a runner
// renews, takes and gives back) as a table, a device's partition, and the
// store's leases on both stores (taken once, renewed by their holder only,
// anybody's once run out or given back).
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fleet_fixture.h"

#include "mparse/fleet/rules.h"

namespace fleet_test {
namespace {

using mparse::fleet::kLeaseParts;
using mparse::fleet::LeasePlan;
using mparse::fleet::LeaseRow;

// Feeds hand-built lease rows to plan_leases at a fixed time, for the runner "me", and compares
// the renew, take and give-back lists in order. The mapping from id to partition is then tried
// over many ids and pinned by one known hash. Last, the fixture's store_ goes through a run of
// take, release and list calls on both backends, where each step relies on the leases left by the
// steps before it. The plan cases use kNow as their clock, the store cases the time the store
// returns with its rows.
constexpr std::int64_t kNow = 1000000;

// Half open: range(0, 3) gives 0, 1, 2, and from == to gives an empty list. Ascending order
// matters, since the plan's lists are compared element by element.
std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int p = from; p < to; ++p) {
        v.push_back(p);
    }
    return v;
}

// One row per part, all with the same holder and end time. The rows are sized first because
// transform writes into elements that already exist.
std::vector<LeaseRow> held(const std::string& who, const std::vector<int>& parts,
                           std::int64_t until)
{
    std::vector<LeaseRow> rows(parts.size());
    std::transform(parts.begin(), parts.end(), rows.begin(), [&](int p) {
        return LeaseRow{p, who, until};
    });
    return rows;
}

// Joins two row lists, those of a first. a is taken by value, so the caller's list stays as it
// was.
std::vector<LeaseRow> operator+(std::vector<LeaseRow> a, const std::vector<LeaseRow>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A row numbered from kLeaseParts up stands for a runner, not for a partition: slot 1 gives
// kLeaseParts + 1. It lets a runner that holds nothing yet count when the parts are shared out.
LeaseRow heartbeat(const std::string& who, int slot, std::int64_t until)
{
    return {kLeaseParts + slot, who, until};
}

struct PlanCase {
    // Also becomes the end of the gtest name, so it has to be unique and made of letters, digits
    // and underscores.
    const char* name;
    std::vector<LeaseRow> rows;
    std::vector<int> renew;
    std::vector<int> take;
    std::vector<int> give_back;
};

// gtest finds this by argument lookup and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

std::vector<PlanCase> plan_cases()
{
    const std::int64_t live = kNow + 5000;
    const std::int64_t gone = kNow;  // ran out at now: anybody's
    std::vector<PlanCase> c;
    c.push_back({"alone_takes_every_part", {}, {}, range(0, kLeaseParts), {}});
    // A single live runner has a share of all the parts, so it keeps its two and takes every other
    // one.
    c.push_back({"alone_renews_what_it_holds_and_takes_the_rest",
                 held("me", {3, 7}, live),
                 {3, 7},
                 [] {
                     std::vector<int> v;
                     for (int p = 0; p < kLeaseParts; ++p) {
                         if (p != 3 && p != 7) {
                             v.push_back(p);
                         }
                     }
                     return v;
                 }(),
                 {}});
    // Two runners make a share of 32, but a's leases are all live, so nothing is free to take
    // until a gives some back. "me" has no row here and still counts as a runner.
    c.push_back({"joining_a_holder_of_all_takes_none_yet",
                 held("a", range(0, kLeaseParts), live) + std::vector<LeaseRow>{},
                 {},
                 {},
                 {}});
    // b holds no part; its heartbeat alone makes two runners. The share falls from 64 to 32, so
    // parts 0 to 31 are renewed and 32 to 63 given back.
    c.push_back(
        {"holding_all_with_a_second_runner_gives_back_the_upper_half",
         held("me", range(0, kLeaseParts), live) + std::vector<LeaseRow>{heartbeat("b", 1, live)},
         range(0, kLeaseParts / 2),
         {},
         range(kLeaseParts / 2, kLeaseParts)});
    // a has both parts and a heartbeat and still counts once: with two runners the share is 32,
    // just the upper half that is free.
    c.push_back({"second_runner_takes_what_was_given_back",
                 held("a", range(0, kLeaseParts / 2), live) +
                     std::vector<LeaseRow>{heartbeat("a", 0, live)},
                 {},
                 range(kLeaseParts / 2, kLeaseParts),
                 {}});
    // The dead runner's heartbeat ran out along with its parts, so it no longer counts; the share
    // is all 64 again, 32 renewed and 32 taken.
    c.push_back({"a_dead_runners_parts_are_taken_once_run_out",
                 held("me", range(0, kLeaseParts / 2), live) +
                     held("dead", range(kLeaseParts / 2, kLeaseParts), gone) +
                     std::vector<LeaseRow>{heartbeat("dead", 1, gone)},
                 range(0, kLeaseParts / 2),
                 range(kLeaseParts / 2, kLeaseParts),
                 {}});
    // Ends one past now, the closest a lease can be to its end and still be held. An end equal to
    // now, as in the case above, is already free.
    c.push_back({"a_runner_not_run_out_yet_keeps_its_parts",
                 held("me", range(0, kLeaseParts / 2), live) +
                     held("slow", range(kLeaseParts / 2, kLeaseParts), kNow + 1),
                 range(0, kLeaseParts / 2),
                 {},
                 {}});
    // 64 / 3 rounds up to 22. a and b hold 22 each, which leaves 44 to 63 for the third: 20 parts,
    // fewer than its share.
    c.push_back({"three_runners_share_rounded_up",
                 held("a", range(0, 22), live) + held("b", range(22, 44), live),
                 {},
                 range(44, kLeaseParts),
                 {}});
    // Ranked second of two ("a" < "me"): it looks from part 32 on.
    c.push_back({"my_own_run_out_lease_is_free_to_take_again",
                 held("me", {40}, gone) + held("a", range(0, 5), live),
                 {},
                 range(kLeaseParts / 2, kLeaseParts),
                 {}});
    // The share is 32 and the search starts at part 32. Parts 32 to 39 are held, so it takes 40 to
    // 63 (24 parts), wraps round and takes 0 to 7 (8 more).
    c.push_back({"ranked_second_looks_from_the_middle_round_the_end",
                 held("a", range(32, 40), live),
                 {},
                 [] {
                     std::vector<int> v = range(40, kLeaseParts);
                     const std::vector<int> more = range(0, 8);
                     v.insert(v.end(), more.begin(), more.end());
                     return v;
                 }(),
                 {}});
    // Ranked first ("me" < "zed"): from part 0, even when the other holds nothing yet.
    c.push_back({"ranked_first_of_two_takes_the_lower_half",
                 {heartbeat("zed", 1, live)},
                 {},
                 range(0, kLeaseParts / 2),
                 {}});
    return c;
}

class LeasePlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(LeasePlans, RenewTakeAndGiveBackAsTheRuleSays)
{
    const PlanCase& c = GetParam();
    const LeasePlan p = mparse::fleet::plan_leases(c.rows, kNow, "me");
    EXPECT_EQ(p.renew, c.renew);
    EXPECT_EQ(p.take, c.take);
    EXPECT_EQ(p.give_back, c.give_back);
}

INSTANTIATE_TEST_SUITE_P(Table, LeasePlans, ::testing::ValuesIn(plan_cases()),
                         [](const ::testing::TestParamInfo<PlanCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(LeaseParts, EveryIdInRangeTheSameEachTimeAndEveryPartUsed)
{
    std::set<int> seen;
    // 3200 ids, about 50 for each part if they spread evenly, so a part that stays empty points to
    // a lopsided mapping.
    for (int i = 0; i < 64 * 50; ++i) {
        const std::string id = "dev-" + std::to_string(i);
        const int p = mparse::fleet::lease_part(id);
        ASSERT_GE(p, 0);
        ASSERT_LT(p, kLeaseParts);
        EXPECT_EQ(mparse::fleet::lease_part(id), p);
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kLeaseParts));
    // FNV-1a of "a" is 0xe40c292c: part 44 of 64, on every host.
    EXPECT_EQ(mparse::fleet::lease_part("a"), 0x2c);
}

// --- The store's leases, on both stores ------------------------------------------

class StoreLeaseTest : public BackendTest {};

TEST_P(StoreLeaseTest, HeldOnceRenewedByItsHolderFreeOnceRunOutOrGivenBack)
{
    EXPECT_TRUE(store_->leases().rows.empty());
    EXPECT_TRUE(store_->take_lease(3, "a", 60000));
    EXPECT_FALSE(store_->take_lease(3, "b", 60000)) << "held by a";
    EXPECT_TRUE(store_->take_lease(3, "a", 60000)) << "renewed by its holder";
    EXPECT_TRUE(store_->take_lease(4, "b", 60000));
    Store::Leases l = store_->leases();
    // An ASSERT, because the lines below index the rows. They come in order of part: 3, then 4.
    ASSERT_EQ(l.rows.size(), 2U);
    EXPECT_EQ(l.rows[0].part, 3);
    EXPECT_EQ(l.rows[0].holder, "a");
    // Compared with the store's own now_ms, so the test does not depend on its own clock agreeing
    // with the store's.
    EXPECT_GT(l.rows[0].until_ms, l.now_ms);
    EXPECT_LE(l.rows[0].until_ms, l.now_ms + 60000);
    EXPECT_EQ(l.rows[1].holder, "b");

    // A lease that has run out (here: at once) is anybody's.
    EXPECT_TRUE(store_->take_lease(5, "a", -1));
    EXPECT_TRUE(store_->take_lease(5, "b", 60000)) << "a's lease ran out";
    // b holds part 5 now; having held it earlier gives a no claim.
    EXPECT_FALSE(store_->take_lease(5, "a", 60000));

    // Given back: free at once; another holder's release changes nothing.
    store_->release_leases("b", 4);
    EXPECT_TRUE(store_->take_lease(4, "a", 60000));
    store_->release_leases("b", 3);
    EXPECT_FALSE(store_->take_lease(3, "b", 60000)) << "still a's";
    // Part -1 gives back whatever the holder has: a loses 3 and 4, while b's part 5 stays.
    store_->release_leases("a", -1);
    l = store_->leases();
    ASSERT_EQ(l.rows.size(), 1U) << "every lease of a given back";
    EXPECT_EQ(l.rows[0].part, 5);
    EXPECT_EQ(l.rows[0].holder, "b");
}

TEST_P(StoreLeaseTest, AckTopicsByIdInPages)
{
    // Added out of order, so the sorted pages below come from the store and not from the order of
    // insertion.
    add({"c", "a", "b"});
    const auto first = store_->ack_topics("", 2);
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].first, "a");
    EXPECT_EQ(first[0].second, "fleet/a/ack");
    EXPECT_EQ(first[1].first, "b");
    // The last id of one page starts the next and is itself left out: after "b" comes "c". Three
    // devices in pages of two make one full page and one of a single row.
    const auto rest = store_->ack_topics(first.back().first, 2);
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(rest[0].first, "c");
    EXPECT_EQ(rest[0].second, "fleet/c/ack");
}

INSTANTIATE_TEST_SUITE_P(Both, StoreLeaseTest,
                         ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             return backend_name(p.param);
                         });

}  // namespace
}  // namespace fleet_test
