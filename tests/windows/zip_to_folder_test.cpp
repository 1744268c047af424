// The folder writer on Windows: links in the way and link entries.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <windows.h>

#include "import_standin.hpp"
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

class WindowsZipToFolder : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("qv-zip-folder-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(m_root);
        fs::create_directories(m_root / "outside");
        fs::create_directories(m_root / "dest");
        std::ofstream(m_root / "outside" / "readme.txt") << "outside";
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path m_root;
};

// Links need a privilege (or developer mode) on Windows; a game's link entry is refused
// with its reason instead of becoming a file that holds the target's name.
TEST_F(WindowsZipToFolder, LinkEntriesAreRefused)
{
    auto archive = open_fixture("infozip-library-link.zip");
    auto files = qv::zip::extract_to_folder(archive, m_root / "dest");
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().step, qv::zip::FolderError::Step::RefusedLink);
    EXPECT_EQ(files.error().entry, "libfoo.so");
    EXPECT_EQ(files.error().reason, "this system does not make links from an archive");
    EXPECT_EQ(slurp(m_root / "dest" / "libfoo.so.1"), "\x7f" "ELF library");
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_root / "dest" / "libfoo.so")));
}

// A file and a folder of an old install replaced by links to the outside: the links go,
// what they name stays as it was.
TEST_F(WindowsZipToFolder, PlantedLinksAreReplacedNotFollowed)
{
    fs::path dest = m_root / "dest";
    fs::create_directories(dest / "Game");
    std::error_code file_link, folder_link;
    fs::create_symlink(m_root / "outside" / "readme.txt", dest / "Game" / "readme.txt", file_link);
    fs::create_directory_symlink(m_root / "outside", dest / "Game" / "data", folder_link);
    if (file_link || folder_link)
        GTEST_SKIP() << "no symbolic links here: " << (file_link ? file_link : folder_link).message();
    ASSERT_TRUE(fs::is_symlink(dest / "Game" / "readme.txt"));

    auto archive = open_fixture("python-deflate.zip");
    auto files = qv::zip::extract_to_folder(archive, dest);
    ASSERT_TRUE(files) << files.error().relative << ": " << files.error().system.message();
    EXPECT_EQ(slurp(m_root / "outside" / "readme.txt"), "outside");
    EXPECT_FALSE(fs::exists(m_root / "outside" / "random.bin"));
    EXPECT_FALSE(fs::is_symlink(dest / "Game" / "readme.txt"));
    EXPECT_FALSE(fs::is_symlink(dest / "Game" / "data"));
    fs::path payload = qv::test::zip_fixtures() / "payload";
    EXPECT_EQ(slurp(dest / "Game" / "readme.txt"), slurp(payload / "Game" / "readme.txt"));
    EXPECT_EQ(slurp(dest / "Game" / "data" / "random.bin"), slurp(payload / "Game" / "data" / "random.bin"));
}

// What FlushFileBuffers answers for a folder, as this program's stand-in gives it; files
// are flushed for real. Flushes run on the writer's threads.
std::atomic<DWORD> folder_flush_answer{ERROR_SUCCESS};
std::atomic<int> folder_flushes{0};
void* real_flush = nullptr;

BOOL WINAPI flush_standin(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ++folder_flushes;
        if (DWORD answer = folder_flush_answer; answer != ERROR_SUCCESS) {
            ::SetLastError(answer);
            return FALSE;
        }
    }
    return reinterpret_cast<BOOL(WINAPI*)(HANDLE)>(real_flush)(file);
}

// An SMB share cannot flush a folder and says so with ERROR_INVALID_FUNCTION: the
// archive is unpacked all the same, durable as far as the share keeps it. Any other
// failure of a folder's flush still fails the unpack.
TEST_F(WindowsZipToFolder, AFolderThatCannotBeFlushedIsNoFailureButABrokenFlushIs)
{
    qv::test::ImportStandin standin("kernel32.dll", "FlushFileBuffers", reinterpret_cast<void*>(&flush_standin));
    ASSERT_TRUE(standin.in_place());
    real_flush = standin.original();
    const struct {
        DWORD answer;
        bool unpacks;
    } cases[] = {{ERROR_INVALID_FUNCTION, true}, {ERROR_IO_DEVICE, false}};
    for (const auto& c : cases) {
        fs::path dest = m_root / ("dest-" + std::to_string(c.answer));
        fs::create_directories(dest);
        folder_flush_answer = c.answer;
        folder_flushes = 0;
        auto archive = open_fixture("python-deflate.zip");
        qv::zip::FolderOptions options;
        options.durability = qv::zip::Durability::Synced;
        auto files = qv::zip::extract_to_folder(archive, dest, options);
        folder_flush_answer = ERROR_SUCCESS;
        EXPECT_GT(folder_flushes.load(), 0) << c.answer;
        if (c.unpacks) {
            ASSERT_TRUE(files) << files.error().relative << ": " << files.error().system.message();
            fs::path payload = qv::test::zip_fixtures() / "payload";
            EXPECT_EQ(slurp(dest / "Game" / "data" / "random.bin"), slurp(payload / "Game" / "data" / "random.bin"));
        } else {
            ASSERT_FALSE(files) << c.answer;
            EXPECT_EQ(files.error().step, qv::zip::FolderError::Step::Sync);
        }
    }
}

} // namespace
