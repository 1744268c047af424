#include <gtest/gtest.h>

#include "plugins/second_launch.hpp"
#include "text/utf8.hpp"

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

// Arguments and the folder come from whoever started the second launch: nothing in
// them may end the line early.
TEST(SecondLaunch, LineBreaksInArgumentsAndFolderAreEscaped)
{
    SecondLaunch launch{{"a\nb", "c\xc2\x85" "d", "e\xe2\x80\xa8" "f\x0b"}, "/w\r\n\xe2\x80\xa9x\\y"};
    EXPECT_EQ(second_launch_line("Quorvale", launch),
              "Quorvale, [\"a\\nb\", \"c\\u{85}d\", \"e\\u{2028}f\\u{b}\"], /w\\r\\n\\u{2029}x\\y\n");
}

struct Repair {
    const char* name;
    std::string in;
    std::string out;
};

// Each ill-formed part becomes one U+FFFD: a stray byte, a cut-off sequence (one for
// all its bytes), overlong forms, surrogates and values past U+10FFFF.
TEST(Utf8Repair, ReplacesEachIllFormedPart)
{
    const std::string r = "\xef\xbf\xbd";
    const Repair cases[] = {
        {"valid text stays", "caf\xc3\xa9 \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xf0\x9f\x8e\xae"},
        {"stray continuation", "a\x80" "b", "a" + r + "b"},
        {"cut-off three-byte sequence", "a\xe2\x82", "a" + r},
        {"cut-off sequence before ASCII", "\xe2\x82z", r + "z"},
        {"overlong slash", "\xc0\xaf", r + r},
        {"overlong three-byte", "\xe0\x80\xaf", r + r + r},
        {"surrogate", "\xed\xa0\x80", r + r + r},
        {"past U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
        {"bytes that start nothing", "\xfe\xff", r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::make_valid_utf8(c.in), c.out) << c.name;
        EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.name;
        EXPECT_TRUE(text::is_valid_utf8(text::make_valid_utf8(c.in))) << c.name;
    }
}

} // namespace
