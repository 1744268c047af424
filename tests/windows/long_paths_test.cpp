// Paths past Windows' old 260-character limit: the one form every call is given, and the
// file layer's folders, listing and flush on a tree that deep.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <windows.h>

#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/folders.hpp"
#include "os/path.hpp"
#include "windows/deep_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv;

class CurrentFolder {
public:
    explicit CurrentFolder(const std::wstring& folder)
    {
        m_old.resize(::GetCurrentDirectoryW(0, nullptr));
        m_old.resize(::GetCurrentDirectoryW(static_cast<DWORD>(m_old.size()), m_old.data()));
        m_changed = ::SetCurrentDirectoryW(folder.c_str());
    }
    ~CurrentFolder() { ::SetCurrentDirectoryW(m_old.c_str()); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;
    bool changed() const { return m_changed; }

private:
    std::wstring m_old;
    bool m_changed = false;
};

TEST(NativePath, IsFullWithBackslashesBehindTheLongPrefix)
{
    CurrentFolder current(LR"(C:\windows)");
    ASSERT_TRUE(current.changed());
    const std::wstring long_name(300, L'n');
    struct Case {
        std::wstring given;
        std::wstring expected;
    };
    const Case cases[] = {
        {LR"(game\x.exe)", LR"(\\?\C:\windows\game\x.exe)"},
        {L"Z:/home/player/Games/x", LR"(\\?\Z:\home\player\Games\x)"},
        {LR"(C:\a\..\b)", LR"(\\?\C:\b)"},
        {LR"(C:/a/./b/../c/)", LR"(\\?\C:\a\c\)"},
        {LR"(\\?\C:\a\..\b)", LR"(\\?\C:\a\..\b)"},
        {LR"(\\server\share\games\..\x)", LR"(\\?\UNC\server\share\x)"},
        {L"//server/share/x", LR"(\\?\UNC\server\share\x)"},
        {LR"(\\.\pipe\quorvale)", LR"(\\.\pipe\quorvale)"},
        // A device name stays the device, as in its plain form.
        {LR"(C:\games\nul)", LR"(\\.\nul)"},
        {L"C:/" + long_name + L"/" + long_name, LR"(\\?\C:\)" + long_name + L"\\" + long_name},
        {long_name, LR"(\\?\C:\windows\)" + long_name},
        {L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(os::path_to_utf8(c.given));
        EXPECT_EQ(os::native_path(c.given).native(), c.expected);
    }
}

class DeepTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = os::create_private_folder(fs::temp_directory_path(), "qv-long-");
        ASSERT_TRUE(made) << made.error().message();
        m_dir = *made;
    }
    void TearDown() override { test::remove_everything(m_dir); }

    // `depth` characters or more below the private folder, in names of 50.
    fs::path deep(std::size_t depth) const
    {
        fs::path at = m_dir;
        for (int i = 0; at.native().size() < m_dir.native().size() + depth; ++i)
            at /= std::to_wstring(i) + L"-" + std::wstring(48, L'x');
        return at;
    }

    fs::path m_dir;
};

TEST_F(DeepTree, FilesAndFoldersAreMadeFlushedListedAndRemoved)
{
    fs::path folder = deep(320);
    ASSERT_GT(folder.native().size(), 340u);
    ASSERT_TRUE(os::create_folders(folder));
    ASSERT_TRUE(os::create_folders(folder)) << "a folder already there";
    ASSERT_TRUE(os::create_folder(folder / "inner"));
    EXPECT_EQ(os::create_folder(folder / "inner").error(), std::errc::file_exists);

    auto file = os::open_file(folder / "inner" / "data.pak",
                              {.access = os::Access::Write, .creation = os::Creation::CreateNew});
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(os::write_all(file->get(), std::string_view("0123456789")));
    ASSERT_FALSE(file->close());
    EXPECT_EQ(test::read_all(folder / "inner" / "data.pak"), "0123456789");

    auto status = os::entry_status(folder / "inner" / "data.pak");
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->type, os::EntryType::Regular);
    EXPECT_EQ(status->size, 10u);
    EXPECT_EQ(os::entry_status(folder / "inner")->type, os::EntryType::Directory);
    EXPECT_EQ(os::entry_status(folder / "missing" / "x")->type, os::EntryType::None);
    EXPECT_EQ(os::create_folders(folder / "inner" / "data.pak").error(), std::errc::not_a_directory);

    // A folder's flush opens it by its full path: past 260 characters too.
    auto synced = os::sync_folder(folder / "inner");
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_FALSE(os::sync_folder(folder / "missing")) << "a folder that is not there is no success";
    EXPECT_EQ(os::sync_folder(folder / "inner" / "data.pak").error(), std::errc::not_a_directory);

    ASSERT_TRUE(os::remove_file(folder / "inner" / "data.pak"));
    EXPECT_FALSE(test::is_there(folder / "inner" / "data.pak"));
    ASSERT_TRUE(test::write_all(folder / "inner" / "again.pak", "x"));
    ::SetFileAttributesW(test::long_form(folder / "inner" / "again.pak").c_str(), FILE_ATTRIBUTE_READONLY);
    fs::path top = *folder.lexically_relative(m_dir).begin();
    ASSERT_TRUE(os::remove_tree(m_dir / top));
    EXPECT_FALSE(test::is_there(m_dir / top));
    EXPECT_TRUE(test::is_there(m_dir));
    EXPECT_TRUE(os::remove_tree(m_dir / top)) << "nothing there is no error";
}

} // namespace
