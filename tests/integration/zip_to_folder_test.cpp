// The folder writer with the private policy the self-update uses; extract_test covers
// the other policy through the extraction command.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/zip_fixtures.hpp"
#include "zip/archive.hpp"
#include "zip/to_folder.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

qv::zip::Archive open_fixture(const std::string& name)
{
    auto source = qv::zip::FileSource::open(qv::test::zip_fixtures() / name);
    if (!source)
        throw std::runtime_error("cannot open " + name);
    auto archive = qv::zip::Archive::open(std::move(*source));
    if (!archive)
        throw std::runtime_error("cannot read " + name);
    return std::move(*archive);
}

class ZipToFolder : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qv-to-folder-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_saved_umask = ::umask(0); // nothing masked: the modes seen are the ones asked for
    }
    void TearDown() override
    {
        ::umask(m_saved_umask);
        fs::remove_all(m_root);
    }

    fs::path m_root;
    mode_t m_saved_umask = 022;
};

TEST_F(ZipToFolder, OwnerOnlyFilesArePrivatePlainFilesListedOnce)
{
    auto archive = open_fixture("ours-links.zip");
    std::uint64_t counted = 0;
    qv::zip::FolderOptions options;
    options.modes = qv::zip::FileModes::OwnerOnly;
    options.on_written = [&](std::uint64_t bytes) { counted += bytes; };
    auto files = qv::zip::extract_to_folder(archive, m_root, options);
    ASSERT_TRUE(files) << files.error().relative;

    // "evil" comes twice (a link, then a file): written twice, listed once.
    std::vector<fs::path> expected;
    for (const char* name : {"evil", "run.sh", "setuid", "plain.txt", "fat.exe"})
        expected.push_back(m_root / name);
    EXPECT_EQ(*files, expected);
    for (const auto& file : expected) {
        EXPECT_TRUE(S_ISREG(mode_of(file))) << file;
        EXPECT_EQ(mode_of(file) & 07777, 0600u) << file << ": no execute, setuid or group bits";
    }
    EXPECT_EQ(slurp(m_root / "evil"), "replaced");
    EXPECT_EQ(counted, qv::zip::declared_size(archive));
}

TEST_F(ZipToFolder, OwnerOnlyNeverWritesThroughALink)
{
    fs::path outside = m_root / "outside.txt";
    std::ofstream(outside) << "untouched";
    fs::path dest = m_root / "dest";
    fs::create_directory(dest);
    fs::create_symlink(outside, dest / "plain.txt");

    auto archive = open_fixture("ours-links.zip");
    qv::zip::FolderOptions options;
    options.modes = qv::zip::FileModes::OwnerOnly;
    auto files = qv::zip::extract_to_folder(archive, dest, options);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().step, qv::zip::FolderError::Step::CreateFile);
    EXPECT_EQ(files.error().relative, "plain.txt");
    EXPECT_EQ(files.error().path, dest / "plain.txt");
    EXPECT_TRUE(files.error().system);
    EXPECT_EQ(slurp(outside), "untouched");
    // What came before the failure stays.
    EXPECT_FALSE(slurp(dest / "run.sh").empty());
}

TEST_F(ZipToFolder, OwnerOnlyNeverEntersAFolderLink)
{
    fs::path outside = m_root / "outside";
    fs::create_directory(outside);
    fs::path dest = m_root / "dest";
    fs::create_directory(dest);
    fs::create_directory_symlink(outside, dest / "d");

    auto archive = open_fixture("ours-order.zip");
    qv::zip::FolderOptions options;
    options.modes = qv::zip::FileModes::OwnerOnly;
    auto files = qv::zip::extract_to_folder(archive, dest, options);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().step, qv::zip::FolderError::Step::CreateFolder);
    EXPECT_EQ(files.error().path, dest / "d");
    EXPECT_EQ(files.error().system, std::errc::too_many_symbolic_link_levels);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(dest / "d"));
}

} // namespace
