// hash_sha1 on real files, against known digests and OpenSSL's one-shot SHA1().

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>
#include <unistd.h>

#include "commands/digest.hpp"
#include "events/progress.hpp"
#include "support/case_names.hpp"

namespace fs = std::filesystem;

namespace {

std::string one_shot_sha1(const std::string& bytes)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0f];
    }
    return hex;
}

std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(random() & 0xff);
    return bytes;
}

// Keeps every event's progress.
class ProgressSink : public qv::EventSink {
public:
    bool emit(std::string_view event, const qv::Json& payload) override
    {
        names.emplace_back(event);
        fractions.push_back(payload.at("progress").get<double>());
        return true;
    }
    std::vector<std::string> names;
    std::vector<double> fractions;
};

class DigestTest : public ::testing::Test {
protected:
    qv::CommandResult hash(const std::string& path) { return qv::hash_sha1({path}, m_events); }

    void SetUp() override
    {
        std::string name = (fs::temp_directory_path() / "qv-digest-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        m_dir = name;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string file_with(const std::string& bytes, const std::string& name = "input.bin")
    {
        fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    fs::path m_dir;
    ProgressSink m_events;
};

struct Vector {
    const char* name;
    std::string bytes;
    const char* digest; // from the FIPS 180 examples and sha1sum
};

class DigestVectorTest : public DigestTest, public ::testing::WithParamInterface<Vector> {};

TEST_P(DigestVectorTest, MatchesKnownDigest)
{
    const auto& v = GetParam();
    auto result = hash(file_with(v.bytes));
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->is_string());
    EXPECT_EQ(result->get<std::string>(), v.digest);
    EXPECT_EQ(result->get<std::string>(), one_shot_sha1(v.bytes));
}

const std::string fips_448_bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

INSTANTIATE_TEST_SUITE_P(
    Digest, DigestVectorTest,
    ::testing::Values(Vector{"Empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                      Vector{"Abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                      Vector{"Bytes55", fips_448_bits.substr(0, 55), "47b172810795699fe739197d1a1f5960700242f1"},
                      Vector{"Bytes56", fips_448_bits, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
                      Vector{"Bytes55a", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
                      Vector{"Bytes56a", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
                      Vector{"Bytes64a", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"}),
    [](const auto& p) { return p.param.name; });

// Sizes around and at multiples of the 8,192-byte buffer.
class DigestSizeTest : public DigestTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DigestSizeTest, MatchesOneShotDigest)
{
    std::string bytes = random_bytes(GetParam(), static_cast<unsigned>(GetParam()));
    auto result = hash(file_with(bytes));
    ASSERT_TRUE(result.has_value()) << result.error();
    std::string hex = result->get<std::string>();
    EXPECT_EQ(hex, one_shot_sha1(bytes));
    EXPECT_EQ(hex.size(), 40u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Progress only rises and ends at 1, announced last.
    ASSERT_FALSE(m_events.fractions.empty());
    EXPECT_EQ(m_events.fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(m_events.fractions.begin(), m_events.fractions.end()));
    for (const auto& name : m_events.names)
        EXPECT_EQ(name, "HASH_PROGRESS");
}

INSTANTIATE_TEST_SUITE_P(Digest, DigestSizeTest,
                         ::testing::Values(1, 8191, 8192, 8193, 3 * 8192, 128 * 8192, 1000003),
                         qv::test::named_by([](size_t size) { return std::to_string(size) + " bytes"; }));

TEST_F(DigestTest, MissingFileFails)
{
    std::string path = (m_dir / "absent.zip").string();
    auto result = hash(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "File '" + path + "' does not exist");

    std::string below_a_file = file_with("x") + "/child";
    result = hash(below_a_file);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "File '" + below_a_file + "' does not exist");
}

TEST_F(DigestTest, FolderFails)
{
    auto result = hash(m_dir.string());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Path '" + m_dir.string() + "' is a folder, not a file");
}

TEST_F(DigestTest, UnopenableFileFails)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens a file without read permission";
    std::string path = file_with("secret");
    fs::permissions(path, fs::perms::none);
    auto result = hash(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Cannot open file '" + path + "' for reading");
}

TEST_F(DigestTest, ReadErrorFails)
{
    // Opens fine, but reading at offset 0 (an unmapped address) fails with EIO.
    const std::string path = "/proc/self/mem";
    auto result = hash(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed to read file '" + path + "'");
}

// A fast step reports once at the end; a slow one at most once per interval.
TEST(ProgressReporter, ThrottlesToTheIntervalAndAlwaysEndsAtOne)
{
    ProgressSink events;
    auto start = std::chrono::steady_clock::now();
    qv::ProgressReporter progress(events, "STEP_PROGRESS", 1000);
    for (int i = 0; i < 999; ++i)
        progress.advance(1);
    auto quick = std::chrono::steady_clock::now() - start;
    EXPECT_LE(events.fractions.size(), static_cast<size_t>(quick / qv::progress_interval));

    std::this_thread::sleep_for(qv::progress_interval + std::chrono::milliseconds(10));
    auto before = events.fractions.size();
    progress.advance(1);
    ASSERT_EQ(events.fractions.size(), before + 1);
    EXPECT_EQ(events.fractions.back(), 1.0);
    progress.advance(1); // a file that grew while it was read stops the bar at 1
    progress.finish();
    EXPECT_EQ(events.fractions.back(), 1.0);
    EXPECT_EQ(events.names.back(), "STEP_PROGRESS");

    ProgressSink empty;
    qv::ProgressReporter nothing(empty, "STEP_PROGRESS", 0);
    nothing.finish();
    EXPECT_EQ(empty.fractions, std::vector<double>{1.0});
}

} // namespace
