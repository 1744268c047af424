#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "transfer/detail.hpp"
#include "support/case_names.hpp"

namespace dd = qv::transfer;

namespace {

struct Message {
    std::uint64_t downloaded;
    std::uint64_t total;
    const char* expected;
};

class ProgressMessageTest : public ::testing::TestWithParam<Message> {};

TEST_P(ProgressMessageTest, IsCountsAndShortestFraction)
{
    const auto& c = GetParam();
    EXPECT_EQ(dd::progress_message(c.downloaded, c.total), c.expected);
}

constexpr auto max = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Download, ProgressMessageTest,
    ::testing::Values(Message{512, 2048, "512 2048 0.25"}, Message{2048, 2048, "2048 2048 1"},
                      Message{0, 7, "0 7 0"}, Message{1, 100000, "1 100000 0.00001"},
                      Message{1, 3, "1 3 0.3333333333333333"}, Message{2, 3, "2 3 0.6666666666666666"},
                      Message{1, 1u << 20, "1 1048576 0.00000095367431640625"},
                      Message{1, max, "1 18446744073709551615 0.00000000000000000005421010862427522"},
                      Message{max, max, "18446744073709551615 18446744073709551615 1"}),
    qv::test::named_by([](const Message& c) { return std::string_view(c.expected); }));

// Whatever the counts, the fraction has no exponent and reads back as the same double.
TEST(ProgressMessage, FractionRoundTripsWithoutExponent)
{
    std::mt19937_64 random(42);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t total = random() >> (random() % 64);
        if (total == 0)
            total = 1;
        std::uint64_t downloaded = random() % (total + 1);
        if (i % 4 == 0)
            downloaded = std::min<std::uint64_t>(total, random() % 16);
        std::string message = dd::progress_message(downloaded, total);
        std::string fraction = message.substr(message.rfind(' ') + 1);
        ASSERT_EQ(fraction.find_first_not_of("0123456789."), std::string::npos) << message;
        ASSERT_EQ(std::strtod(fraction.c_str(), nullptr), dd::progress_fraction(downloaded, total)) << message;
        ASSERT_EQ(message.substr(0, message.rfind(' ')), std::to_string(downloaded) + " " + std::to_string(total));
    }
}

TEST(ContentRange, ParsesSatisfiedRanges)
{
    auto r = dd::parse_content_range("bytes 30000-99999/100000");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 30000u);
    EXPECT_EQ(r->last, 99999u);
    EXPECT_EQ(r->complete, 100000u);

    r = dd::parse_content_range(" Bytes 5-9/*\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 5u);
    EXPECT_EQ(r->last, 9u);
    EXPECT_FALSE(r->complete);
}

TEST(ContentRange, RejectsEverythingElse)
{
    for (const char* value : {"", "bytes */100", "bytes 9-5/100", "bytes 0-99/100x", "bytes 0-100/100",
                              "items 0-9/10", "bytes 0-9", "bytes -9/10", "bytes 0-/10"})
        EXPECT_FALSE(dd::parse_content_range(value)) << value;
}

TEST(HeaderField, MatchesNameWithoutCase)
{
    std::string_view value;
    EXPECT_TRUE(dd::header_field("Location: /next\r\n", "location", value));
    EXPECT_EQ(value, "/next");
    EXPECT_TRUE(dd::header_field("content-range:bytes 1-2/3\r\n", "content-range", value));
    EXPECT_EQ(value, "bytes 1-2/3");
    EXPECT_TRUE(dd::header_field("LOCATION:\r\n", "location", value));
    EXPECT_EQ(value, "");
    EXPECT_FALSE(dd::header_field("Locations: x\r\n", "location", value));
    EXPECT_FALSE(dd::header_field("X-Location: x\r\n", "location", value));
}

} // namespace
