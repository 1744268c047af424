// The pure parts of the ZIP reader: entry names and the entry-path rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <random>

#include <zlib.h>

#include "zip/crc32.hpp"
#include "zip/names.hpp"
#include "support/case_names.hpp"

namespace {

using qv::zip::decode_name;
using qv::zip::NameEncoding;
using qv::zip::relative_path;

std::vector<std::byte> bytes(std::string_view s)
{
    std::vector<std::byte> out;
    for (char c : s)
        out.push_back(static_cast<std::byte>(c));
    return out;
}

struct PathCase {
    std::string name;
    std::string expected;
};

class EntryPath : public testing::TestWithParam<PathCase> {};

TEST_P(EntryPath, FollowsTheRule)
{
    EXPECT_EQ(relative_path(GetParam().name), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, EntryPath, testing::Values(
    PathCase{"Game/readme.txt", "Game/readme.txt"},
    PathCase{"Game/", "Game"},
    PathCase{"../x.txt", "x.txt"},
    PathCase{"/x.txt", "x.txt"},
    PathCase{"C:/x.txt", "x.txt"},
    PathCase{"c:x.txt", "x.txt"},
    PathCase{"a\\..\\..\\x", "a/x"},
    PathCase{"W:../x", "x"},
    PathCase{"/", ""},
    PathCase{"..", ""},
    PathCase{".", ""},
    PathCase{"", ""},
    PathCase{"dir\\", "dir"},
    PathCase{"a/./b//c", "a/b/c"},
    PathCase{std::string("nul.txt\0.exe", 12), "nul.txt"},
    PathCase{std::string("\0/x", 3), ""},
    PathCase{"//server/share/unc.txt", "unc.txt"},
    PathCase{"\\\\server\\share\\x\\y", "x/y"},
    PathCase{"//server", "server"},
    PathCase{"\\\\?\\C:\\verb.txt", "verb.txt"},
    PathCase{"\\\\?\\UNC\\server\\share\\v.txt", "v.txt"},
    PathCase{"\\\\?\\prefix\\v.txt", "v.txt"},
    PathCase{"\\\\.\\COM1\\d.txt", "d.txt"},
    PathCase{"1:/x", "1:/x"},
    PathCase{"a:b/c", "b/c"},
    PathCase{"x/C:/y", "x/C:/y"}),
    qv::test::named_by([](const PathCase& c) { return c.name; }));

TEST(EntryPath, NeverLeadsOutside)
{
    for (std::string name : {"../../../../etc/passwd", "..\\..\\x", "a/../../b", "/../x", "C:\\..\\x",
                             "\\\\?\\C:\\..\\x", "....//x", "...\\..\\x"}) {
        std::string path = relative_path(name);
        ASSERT_FALSE(path.empty()) << name;
        EXPECT_NE(path.front(), '/') << name;
        std::string::size_type start = 0;
        for (;;) {
            auto end = path.find('/', start);
            std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            EXPECT_NE(part, "..") << name;
            EXPECT_NE(part, ".") << name;
            EXPECT_FALSE(part.empty()) << name;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
}

TEST(EntryName, CodePage437WithoutBit11)
{
    EXPECT_EQ(decode_name(bytes("Caf\x82 Stra\xe1" "e \x9c.txt"), NameEncoding::Cp437), "Café Straße £.txt");
    EXPECT_EQ(decode_name(bytes("\xb0\xdb\xff"), NameEncoding::Cp437), "░█\u00a0");
    EXPECT_EQ(decode_name(bytes("plain/ascii.txt"), NameEncoding::Cp437), "plain/ascii.txt");
}

TEST(EntryName, Utf8WithBit11)
{
    EXPECT_EQ(decode_name(bytes("Grüße €.txt"), NameEncoding::Utf8), "Grüße €.txt");
    EXPECT_EQ(decode_name(bytes("\xf0\x9f\x8e\xae"), NameEncoding::Utf8), "\U0001F3AE");
}

TEST(EntryName, InvalidUtf8BecomesReplacementCharacters)
{
    EXPECT_EQ(decode_name(bytes("a\xff" "b"), NameEncoding::Utf8), "a\uFFFDb");
    // A truncated sequence is one maximal subpart: one replacement character.
    EXPECT_EQ(decode_name(bytes("a\xe2\x82"), NameEncoding::Utf8), "a\uFFFD");
    // Surrogates and overlong forms are invalid byte by byte.
    EXPECT_EQ(decode_name(bytes("\xed\xa0\x80"), NameEncoding::Utf8), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(decode_name(bytes("\xc0\xaf"), NameEncoding::Utf8), "\uFFFD\uFFFD");
}

// The folding CRC-32 must agree with zlib's for every length, alignment and seed.
TEST(Crc32, AgreesWithZlib)
{
    std::mt19937 random(93);
    std::vector<std::byte> data(300000);
    for (auto& b : data)
        b = static_cast<std::byte>(random());
    for (int round = 0; round < 3000; ++round) {
        std::size_t offset = random() % 64;
        std::size_t length = random() % (round < 2000 ? 400 : data.size() - 64);
        auto seed = static_cast<std::uint32_t>(round % 3 ? random() : 0);
        auto expected = static_cast<std::uint32_t>(
            crc32_z(seed, reinterpret_cast<const Bytef*>(data.data() + offset), length));
        ASSERT_EQ(qv::zip::crc32(seed, data.data() + offset, length), expected)
            << "length " << length << " offset " << offset;
    }
}

} // namespace
