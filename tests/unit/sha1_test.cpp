// SHA-1 of the system's library (OpenSSL on Linux, BCrypt on Windows) against the
// published test vectors, fed whole and in uneven pieces, and hash_sha1 on a real file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/digest.hpp"
#include "digest/sha1.hpp"
#include "os/folders.hpp"
#include "support/case_names.hpp"

namespace {

namespace fs = std::filesystem;

struct Vector {
    std::string input;
    std::string digest;
};

const Vector vectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

class Sha1Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha1Vectors, WholeAndInPieces)
{
    const auto& [input, digest] = GetParam();
    auto whole = qv::Sha1::start();
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->update(input));
    EXPECT_EQ(whole->finish_hex(), digest);

    // Pieces of 1, 2, 3, ... bytes cross every block boundary differently.
    auto pieces = qv::Sha1::start();
    ASSERT_TRUE(pieces);
    std::size_t at = 0;
    for (std::size_t size = 1; at < input.size(); ++size) {
        std::size_t take = std::min(size, input.size() - at);
        ASSERT_TRUE(pieces->update(input.data() + at, take));
        at += take;
    }
    // Moved computations carry on where they were.
    qv::Sha1 moved = std::move(*pieces);
    EXPECT_EQ(moved.finish_hex(), digest);
    // A finished computation takes no more.
    EXPECT_FALSE(moved.update("x"));
    EXPECT_EQ(moved.finish_hex(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Sha1, Sha1Vectors, ::testing::ValuesIn(vectors),
                         qv::test::named_by([](const Vector& v) { return v.input.substr(0, 12); }));

class NoEvents : public qv::EventSink {
public:
    bool emit(std::string_view, const qv::Json&) override { return true; }
};

TEST(HashSha1, DigestsAFileWithANonAsciiName)
{
    auto dir = qv::os::create_private_folder(fs::temp_directory_path(), "qv-sha1-test-");
    ASSERT_TRUE(dir);
    fs::path file = *dir / fs::path(u8"caf\u00e9.bin");
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 1000; ++i)
            out << std::string(1000, 'a');
    }
    NoEvents events;
    auto digest = qv::hash_sha1({reinterpret_cast<const char*>(file.u8string().c_str())}, events);
    fs::remove_all(*dir);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

} // namespace
