// The folder writer with the private policy the self-update uses, its durable writing,
// the archive's links judged as the whole archive leaves them, and folder entries;
// extract_test covers the other policy through the extraction command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/case_names.hpp"
#include "support/null_device.hpp"
#include "support/zip_fixtures.hpp"
#include "zip/archive.hpp"
#include "zip/result.hpp"
#include "zip/to_folder.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t open_descriptors()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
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

// Every link below `root`, and whether it resolves to a place outside `root`.
std::vector<std::pair<fs::path, bool>> links_below(const fs::path& root)
{
    std::vector<std::pair<fs::path, bool>> links;
    fs::path top = fs::canonical(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_symlink())
            continue;
        fs::path resolved = fs::weakly_canonical(e.path());
        auto [end, ignored] = std::mismatch(top.begin(), top.end(), resolved.begin(), resolved.end());
        links.emplace_back(e.path(), end != top.end());
    }
    return links;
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

TEST_F(ZipToFolder, SyncedWritesEveryFileAndHoldsFewOpen)
{
    auto archive = open_fixture("ours-thousand.zip");
    fs::path dest = m_root / "dest";
    fs::create_directory(dest);
    std::size_t before = open_descriptors();
    std::size_t most = before;
    qv::zip::FolderOptions options;
    options.durability = qv::zip::Durability::Synced;
    options.on_written = [&](std::uint64_t) { most = std::max(most, open_descriptors()); };
    auto files = qv::zip::extract_to_folder(archive, dest, options);
    ASSERT_TRUE(files) << files.error().relative << ": " << files.error().system.message();

    ASSERT_EQ(files->size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        fs::path file = dest / ("d" + std::to_string(i % 5)) / ("e" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".txt");
        EXPECT_EQ((*files)[static_cast<std::size_t>(i)], file);
        EXPECT_EQ(slurp(file), "file " + std::to_string(i) + "\n") << file;
    }
    EXPECT_TRUE(fs::is_directory(dest / "empty"));
    // Files wait open for their flush, but not all of them, and none once it returns.
    EXPECT_LT(most - before, 1000u / 3);
    EXPECT_EQ(open_descriptors(), before);
}

// Writes into a null device succeed, but it cannot be flushed: the data is on no disk.
TEST_F(ZipToFolder, SyncedNamesTheFileThatCannotBeFlushed)
{
    auto archive = open_fixture("ours-thousand.zip");
    fs::path dest = m_root / "dest";
    fs::create_directories(dest / "d2/e1");
    if (!qv::test::make_null_device(dest / "d2/e1/f7.txt"))
        GTEST_SKIP() << "cannot make a device node here: run as root to test a failed flush";
    qv::zip::FolderOptions options;
    options.durability = qv::zip::Durability::Synced;
    auto files = qv::zip::extract_to_folder(archive, dest, options);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().step, qv::zip::FolderError::Step::Sync);
    EXPECT_EQ(files.error().path, dest / "d2/e1/f7.txt");
    EXPECT_EQ(files.error().relative, "d2/e1/f7.txt");
    EXPECT_EQ(files.error().system, std::errc::invalid_argument);
    EXPECT_EQ(slurp(dest / "d0/e0/f0.txt"), "file 0\n") << "what was written before stays";
}

struct Repointed {
    std::string fixture;       // after "ours-link-repointed-"
    bool leave_out_a;          // "a" left out, as a staged install leaves an unchanged entry
    qv::zip::FolderError::Step step;
    std::string entry;
};

class RepointedLinks : public ZipToFolder, public testing::WithParamInterface<Repointed> {};

// "a" goes through the link "b" and stays inside while "b" leads to c/d/e; a later entry
// makes "b" the top folder itself, or a real folder: the game would read outside. The
// call fails and leaves no link, also when it fails on a later entry.
TEST_P(RepointedLinks, LeaveNoLinkLeadingOut)
{
    const Repointed& row = GetParam();
    auto archive = open_fixture("ours-link-repointed-" + row.fixture + ".zip");
    ASSERT_EQ(archive.entry(2).name, "a");
    fs::path dest = m_root / "one" / "two" / "three" / "dest";
    fs::create_directories(dest);
    qv::zip::FolderOptions options;
    if (row.leave_out_a)
        options.include = [](std::size_t index) { return index != 2; };
    auto files = qv::zip::extract_to_folder(archive, dest, options);
    ASSERT_FALSE(files) << "extracted " << files->size() << " files";
    EXPECT_EQ(files.error().step, row.step);
    EXPECT_EQ(files.error().entry, row.entry);
    if (row.step == qv::zip::FolderError::Step::RefusedLink) {
        EXPECT_EQ(files.error().reason, "the link leads outside the folder");
        EXPECT_EQ(files.error().path, dest / "a");
    }
    for (const auto& [link, outside] : links_below(dest))
        EXPECT_FALSE(outside) << link << " leads to " << fs::read_symlink(link);
    EXPECT_TRUE(links_below(dest).empty()) << "no link is made unless all stay inside";
    EXPECT_EQ(slurp(dest / "first.txt"), "first entry\n");
}

using Step = qv::zip::FolderError::Step;

INSTANTIATE_TEST_SUITE_P(Table, RepointedLinks, testing::Values(
    Repointed{"self", false, Step::RefusedLink, "a"},
    Repointed{"folder", false, Step::RefusedLink, "a"},
    Repointed{"file-below", false, Step::RefusedLink, "a"},
    Repointed{"self", true, Step::RefusedLink, "a"},
    Repointed{"then-damaged", false, Step::ReadEntry, "bad.txt"}),
    qv::test::named_by([](const Repointed& row) { return row.fixture + (row.leave_out_a ? "-a-left-out" : ""); }));

// Made on Windows: the folder's Unicode Path ends in a backslash. As bsdtar unpacks it:
// the folder, and the file in it.
TEST_F(ZipToFolder, AFolderNamedWithABackslashIsAFolder)
{
    auto archive = open_fixture("ours-unicode-path-folder.zip");
    auto files = qv::zip::extract_to_folder(archive, m_root);
    ASSERT_TRUE(files) << files.error().relative << ": " << files.error().system.message();
    EXPECT_EQ(*files, std::vector<fs::path>{m_root / "Größe" / "f.txt"});
    EXPECT_TRUE(fs::is_directory(m_root / "Größe"));
    EXPECT_EQ(slurp(m_root / "Größe" / "f.txt"), "inside");
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(m_root), {}), 2);
}

// A folder has no place for data: what a folder entry carries is checked like any data,
// then dropped.
TEST_F(ZipToFolder, AFolderEntrysDataIsCheckedAndDropped)
{
    auto whole = open_fixture("ours-folder-data.zip");
    fs::path dest = m_root / "whole";
    fs::create_directory(dest);
    auto files = qv::zip::extract_to_folder(whole, dest);
    ASSERT_TRUE(files) << files.error().entry << ": " << files.error().reason;
    EXPECT_EQ(*files, std::vector<fs::path>{dest / "after.txt"});
    EXPECT_TRUE(fs::is_directory(dest / "d"));
    EXPECT_TRUE(fs::is_empty(dest / "d"));

    auto damaged = open_fixture("ours-folder-data-bad-crc.zip");
    dest = m_root / "damaged";
    fs::create_directory(dest);
    files = qv::zip::extract_to_folder(damaged, dest);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().step, Step::ReadEntry);
    EXPECT_EQ(files.error().entry, "d/");
    EXPECT_EQ(files.error().reason, qv::zip::reason_invalid_checksum);
    EXPECT_FALSE(fs::exists(dest / "after.txt"));
}

} // namespace
