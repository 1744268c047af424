// The shell "open" operation given paths with forward slashes, the form the page writes:
// each must start the program it names, in the folder it lies in. The program is the
// stand-in that records its start in "call.txt" beside itself, and its working folder in
// "folder.txt".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <windows.h>

#include "os/folders.hpp"
#include "os/path.hpp"
#include "os/shell_open.hpp"

namespace {

namespace fs = std::filesystem;

class ShellOpenWin32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = qv::os::create_private_folder(fs::temp_directory_path(), "qv-shell-open-");
        ASSERT_TRUE(made);
        m_root = *made;
        fs::create_directories(m_root / "Games" / "bin");
        fs::copy_file(qv::os::path_from_utf8(QV_STANDIN_EXE), m_root / "Games" / "bin" / "game.exe");
        m_record = m_root / "Games" / "bin" / "call.txt";
        // "C:/users/.../Games/bin/game.exe"
        m_slashed = qv::os::path_to_utf8(m_root);
        for (char& c : m_slashed)
            if (c == '\\')
                c = '/';
        ASSERT_EQ(m_slashed.substr(1, 2), ":/") << m_slashed;
        m_slashed += "/Games/bin/game.exe";
    }
    void TearDown() override
    {
        ::SetCurrentDirectoryW(m_previous.c_str());
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    bool started_within(std::chrono::seconds limit) const
    {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (fs::exists(m_record))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return fs::exists(m_record);
    }

    fs::path m_root, m_record, m_previous = fs::current_path();
    std::string m_slashed;
};

TEST_F(ShellOpenWin32, PathsWithForwardSlashesStartTheProgram)
{
    ASSERT_TRUE(::SetCurrentDirectoryW(m_root.c_str()));
    const struct {
        const char* form;
        std::string target;
    } cases[] = {
        {"absolute", m_slashed},
        {"from the drive's root", m_slashed.substr(2)},
        {"relative to the current folder", "Games/bin/game.exe"},
        {"with a folder that goes back up", "Games/../Games/bin/game.exe"},
    };
    for (const auto& c : cases) {
        fs::remove(m_record);
        fs::remove(m_record.parent_path() / "folder.txt");
        auto opened = qv::os::shell_open(c.target);
        ASSERT_TRUE(opened) << c.form << ": " << c.target << ": " << opened.error();
        ASSERT_TRUE(started_within(std::chrono::seconds(30))) << c.form << ": " << c.target;
        // Its own folder, not ours (from a shortcut, the launcher's install folder).
        std::ifstream in(m_record.parent_path() / "folder.txt", std::ios::binary);
        std::string folder{std::istreambuf_iterator<char>(in), {}};
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(qv::os::path_from_utf8(folder), m_record.parent_path(), ec))
            << c.form << ": ran in " << folder;
    }
    EXPECT_TRUE(fs::equivalent(fs::current_path(), m_root)) << "our own working folder changed";
}

TEST_F(ShellOpenWin32, AMissingProgramIsAnError)
{
    auto opened = qv::os::shell_open(m_slashed.substr(0, m_slashed.size() - 8) + "missing.exe");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "the file was not found");
}

} // namespace
