/*
 * Runs urc_topic_match over a table of MQTT filters and topics, then over arguments it has to
 * refuse. Each row becomes a test of its own: its topic is copied into a GuardedBytes and passed
 * with its length, while the filter stays a NUL-terminated string. The results compared are 1, 0
 * and -1, so a refusal is kept apart from a plain mismatch.
 */
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "guarded_bytes.h"
#include "test_names.h"

#include "mparse/urc.h"

namespace {

struct TopicRow {
    const char* filter;
    const char* topic;
    int expected;  // 1 match, 0 no match, -1 refused
};

// GoogleTest finds this by argument-dependent lookup and prints the pair when a row fails, in
// place of the struct's raw bytes.
void PrintTo(const TopicRow& r, std::ostream* os) { *os << r.filter << " ~ " << r.topic; }

// MQTT's own examples (3.1.1, 4.7) and the edges around them.
const TopicRow kRows[] = {
    {"sport/tennis/player1/#", "sport/tennis/player1", 1},
    {"sport/tennis/player1/#", "sport/tennis/player1/ranking", 1},
    {"sport/tennis/player1/#", "sport/tennis/player1/score/wimbledon", 1},
    {"sport/#", "sport", 1},
    {"#", "sport/tennis", 1},
    {"#", "/", 1},
    {"sport/tennis/+", "sport/tennis/player1", 1},
    {"sport/tennis/+", "sport/tennis/player1/ranking", 0},
    {"sport/+", "sport", 0},
    {"sport/+", "sport/", 1},
    {"+/+", "/finance", 1},
    {"/+", "/finance", 1},
    {"+", "/finance", 0},
    {"+/#", "a", 1},
    {"a/b", "a/b", 1},
    {"a/b", "a/b/", 0},
    {"a/b", "a/bc", 0},
    {"a/bc", "a/b", 0},
    {"a/b/c", "a/b", 0},
    {"#", "$SYS/broker", 0},
    {"+/monitor/Clients", "$SYS/monitor/Clients", 0},
    {"$SYS/#", "$SYS/broker", 1},
    {"$SYS/monitor/+", "$SYS/monitor/Clients", 1},
    {"agri/valve/+/cmd/down", "agri/valve/123456789012345/cmd/down", 1},
    {"agri/valve/+/cmd/down", "agri/valve/123456789012345/cmd/dowm", 0},
    {"sport/tennis#", "sport/tennis", -1},
    {"sport/#/ranking", "sport/x/ranking", -1},
    {"sport+", "sport", -1},
    {"", "a", -1},
    {"a", "a/+", -1},
    {"a/#", "a/#", -1},
};

class TopicMatch : public ::testing::TestWithParam<TopicRow> {};

// The topic stands flush against an inaccessible page, without a NUL.
TEST_P(TopicMatch, Table)
{
    const TopicRow& r = GetParam();
    const GuardedBytes topic(r.topic);
    EXPECT_EQ(
        urc_topic_match(r.filter, topic.text(), static_cast<std::int32_t>(std::strlen(r.topic))),
        r.expected);
}

INSTANTIATE_TEST_SUITE_P(Mqtt, TopicMatch, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<TopicRow>& p) {
                             // The index keeps the names unique, as GoogleTest requires: sport/#
                             // and sport/+ against sport, rows 3 and 8, both become
                             // sport___for_sport once test_name has replaced the punctuation.
                             return test_name((std::string(p.param.filter) + " for " +
                                               p.param.topic + " " + std::to_string(p.index))
                                                  .c_str());
                         });

TEST(TopicMatchArguments, Refusals)
{
    EXPECT_EQ(urc_topic_match(nullptr, "a", 1), -1);
    EXPECT_EQ(urc_topic_match("a", nullptr, 1), -1);
    EXPECT_EQ(urc_topic_match("a", "a", 0), -1);
    // The explicit length 3 keeps the NUL inside the string; a NUL among the topic_len bytes is
    // refused even when the filter is #.
    EXPECT_EQ(urc_topic_match("#", std::string("a\0b", 3).c_str(), 3), -1);
    EXPECT_EQ(urc_topic_match("a", "ab", 1), 1) << "only topic_len bytes count";
}

}  // namespace
