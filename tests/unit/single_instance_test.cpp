#include <gtest/gtest.h>

#include "plugins/single_instance.hpp"

using namespace qv;

namespace {

TEST(SecondLaunch, MessageRoundTripSplitsAtEveryBar)
{
    std::string data = encode_second_launch("/home/me", {"/opt/quorvale", "a|b", "c"});
    EXPECT_EQ(data, std::string("/home/me|/opt/quorvale|a|b|c\0", 29));
    auto launch = decode_second_launch(data);
    EXPECT_EQ(launch.cwd, "/home/me");
    EXPECT_EQ(launch.args, (std::vector<std::string>{"/opt/quorvale", "a", "b", "c"}));
}

TEST(SecondLaunch, UnreadableFolderAndBadBytes)
{
    auto launch = decode_second_launch(encode_second_launch("", {"/q", "\xff"}));
    EXPECT_EQ(launch.cwd, "");
    EXPECT_EQ(launch.args, (std::vector<std::string>{"/q", "\xef\xbf\xbd"}));
    // Only the text before the first NUL counts.
    EXPECT_EQ(decode_second_launch(std::string("/w|/q\0|ignored", 14)).args, (std::vector<std::string>{"/q"}));
}

TEST(SecondLaunch, LineUsesDebugNotation)
{
    SecondLaunch launch{{"/opt/quorvale", "say \"hi\"", "C:\\dir", "plain"}, "/home/me"};
    EXPECT_EQ(second_launch_line("Quorvale", launch),
              "Quorvale, [\"/opt/quorvale\", \"say \\\"hi\\\"\", \"C:\\\\dir\", \"plain\"], /home/me\n");
    EXPECT_EQ(second_launch_line("Quorvale", SecondLaunch{{}, ""}), "Quorvale, [], \n");
}

} // namespace
