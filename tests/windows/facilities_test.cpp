// The page's file-system facilities on Windows paths: drive letters, backslashes,
// non-ASCII names, and the names Windows reads as something else (devices, streams,
// trailing dots) refused like a path outside the scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "facilities/fs_ops.hpp"
#include "facilities/scope.hpp"
#include "os/folders.hpp"
#include "os/path.hpp"
#include "support/case_names.hpp"
#include "windows/deep_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::facilities;
using qv::os::path_from_utf8;
using qv::os::path_to_utf8;

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WindowsFacilities : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = qv::os::create_private_folder(fs::temp_directory_path(), "qv-facilities-");
        ASSERT_TRUE(made);
        m_root = *made / "Local";
        fs::create_directory(m_root);
        m_text = path_to_utf8(m_root);
        ASSERT_TRUE(m_text.size() > 3 && m_text[1] == ':') << m_text;
    }
    void TearDown() override { qv::test::remove_everything(m_root.parent_path()); }

    fs::path m_root;
    std::string m_text; // the root as the page sees it: "C:\users\...\Local"
};

TEST_F(WindowsFacilities, WritesReadsAndRemovesUnderTheRoot)
{
    std::string folder = m_text + "\\com.tandrelstudiosinc.quorvale\\donn\xc3\xa9\x65s";
    ASSERT_TRUE(create_dir(m_root, folder, Recursion::Yes));
    ASSERT_TRUE(create_dir(m_root, folder, Recursion::Yes)) << "an existing folder is fine";
    // Either separator names the same file.
    std::string file = folder + "\\version \xe6\x97\xa5.json";
    std::string same = m_text + "/com.tandrelstudiosinc.quorvale/donn\xc3\xa9\x65s/version \xe6\x97\xa5.json";
    ASSERT_TRUE(write_text_file(m_root, file, "{\"v\":1}"));
    ASSERT_TRUE(write_text_file(m_root, same, "{\"v\":2}")) << "replacing an existing file";
    EXPECT_EQ(read_text_file(m_root, file), "{\"v\":2}");
    EXPECT_EQ(slurp(path_from_utf8(file)), "{\"v\":2}");
    EXPECT_EQ(file_exists(m_root, same), true);
    EXPECT_EQ(file_exists(m_root, folder + "\\missing\\deeper"), false);

    auto on_folder = remove_file(m_root, folder);
    ASSERT_FALSE(on_folder);
    EXPECT_TRUE(on_folder.error().starts_with("cannot remove file " + folder + ": ")) << on_folder.error();
    ASSERT_TRUE(remove_file(m_root, file));
    ASSERT_TRUE(remove_dir(m_root, folder, Recursion::No));
    EXPECT_EQ(file_exists(m_root, folder), false);
    // Only what the page made went: nothing else beside it in the temporary tree.
    EXPECT_TRUE(fs::is_directory(m_root / "com.tandrelstudiosinc.quorvale"));
}

TEST_F(WindowsFacilities, RemovesATreeWithReadOnlyFilesInIt)
{
    fs::path game = m_root / "Game" / "bin";
    fs::create_directories(game);
    std::ofstream(game / "game.exe") << "MZ";
    std::ofstream(m_root / "Game" / "readme.txt") << "hi";
    fs::permissions(game / "game.exe", fs::perms::owner_write, fs::perm_options::remove);
    auto removed = remove_dir(m_root, m_text + "\\Game", Recursion::Yes);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(m_root / "Game"));
}

// Paths that leave the root, or that Windows would take as something else than the
// names they show, are refused with the page's text before anything is touched.
class WindowsRefusals : public WindowsFacilities, public ::testing::WithParamInterface<std::string> {};

TEST_P(WindowsRefusals, AreRefusedLikeAPathOutsideTheScope)
{
    std::string path = GetParam();
    if (path.starts_with("*"))
        path = m_text + path.substr(1);
    std::ofstream(m_root / "game.txt") << "game";
    EXPECT_EQ(write_text_file(m_root, path, "x").error(), path_refusal(path));
    EXPECT_EQ(read_text_file(m_root, path).error(), path_refusal(path));
    EXPECT_EQ(file_exists(m_root, path).error(), path_refusal(path));
    EXPECT_EQ(remove_file(m_root, path).error(), path_refusal(path));
    EXPECT_EQ(slurp(m_root / "game.txt"), "game");
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowsRefusals,
                         ::testing::Values("*", "*\\", "*\\..\\outside.txt", "*\\sub\\..\\..\\x.txt",
                                           "C:\\windows\\win.ini", "*\\CON", "*\\sub\\nul.txt", "*\\COM1.log",
                                           "*\\game.txt:stream", "*\\game.txt.", "*\\game.txt ",
                                           "\\\\?\\C:\\windows\\win.ini"),
                         qv::test::named_by([](const std::string& s) { return s; }));

TEST_F(WindowsFacilities, ALinkInsideIsRefusedAndRemovedNotFollowed)
{
    fs::path outside = m_root.parent_path() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    std::error_code ec;
    fs::create_directory_symlink(outside, m_root / "link", ec);
    if (ec)
        GTEST_SKIP() << "no folder links here: " << ec.message();
    std::string through = m_text + "\\link\\keep.txt";
    EXPECT_FALSE(path_in_scope(m_root, through));
    EXPECT_EQ(read_text_file(m_root, through).error(), path_refusal(through));
    EXPECT_EQ(write_text_file(m_root, through, "x").error(), path_refusal(through));

    fs::create_directory(m_root / "tree");
    fs::create_directory_symlink(outside, m_root / "tree" / "inner", ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(remove_dir(m_root, m_text + "\\tree", Recursion::Yes));
    EXPECT_FALSE(fs::exists(m_root / "tree"));
    EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
}

// The page's own calls, with its forward slashes, past Windows' old 260-character limit:
// the install folder made that deep, a file written and read there, and the whole folder
// wiped as the flow does before a reinstall.
TEST_F(WindowsFacilities, ReachPastTheOldPathLimit)
{
    std::ofstream(m_root.parent_path() / "keep.txt") << "keep";
    std::string top = m_text + "/" + std::string(50, 'g');
    std::string install = top;
    for (int i = 0; install.size() < 320; ++i)
        install += "/" + std::to_string(i) + "-" + std::string(48, 'x');
    std::replace(install.begin(), install.end(), '\\', '/');

    auto made = create_dir(m_root, install, Recursion::Yes);
    ASSERT_TRUE(made) << made.error();
    auto written = write_text_file(m_root, install + "/version.json", "{\"v\":1}");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_text_file(m_root, install + "/version.json"), "{\"v\":1}");
    EXPECT_EQ(qv::test::read_all(path_from_utf8(install + "/version.json")), "{\"v\":1}");
    EXPECT_EQ(file_exists(m_root, install + "/version.json"), true);
    ASSERT_TRUE(create_dir(m_root, install + "/bin", Recursion::No));
    fs::path exe = path_from_utf8(install + "/bin/game.exe");
    ASSERT_TRUE(qv::test::write_all(exe, "MZ"));
    ::SetFileAttributesW(qv::test::long_form(exe).c_str(), FILE_ATTRIBUTE_READONLY);

    auto removed = remove_dir(m_root, top, Recursion::Yes);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(qv::test::is_there(path_from_utf8(top)));
    EXPECT_TRUE(qv::test::is_there(m_root));
    EXPECT_EQ(slurp(m_root.parent_path() / "keep.txt"), "keep");
}

} // namespace
