// The file-system operations on a real temporary tree, and the path text functions.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "facilities/fs_ops.hpp"
#include "facilities/path_ops.hpp"

namespace fs = std::filesystem;
using namespace qv::facilities;

namespace {

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// T/share is the root, T/outside lies beside it, and share/out links to it.
class FacilitiesFs : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qv-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top = fs::canonical(pattern);
        root = top / "share";
        outside = top / "outside";
        fs::create_directories(root);
        fs::create_directories(outside / "keep");
        std::ofstream(outside / "keep" / "precious") << "precious";
        fs::create_directory_symlink(outside, root / "out");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
    std::string at(const std::string& relative) const { return (root / relative).string(); }
    static std::vector<std::string> names_in(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path top, root, outside;
};

TEST_F(FacilitiesFs, RefusalsCarryThePageText)
{
    const std::string outside_paths[] = {
        at("../outside/keep/precious"),
        at("out/keep/precious"),
        (top / "share-evil" / "x").string(),
        root.string(),
    };
    for (const auto& path : outside_paths) {
        std::string refusal = "path not allowed on the configured scope: " + path;
        EXPECT_EQ(file_exists(root, path).error(), refusal);
        EXPECT_EQ(read_text_file(root, path).error(), refusal);
        EXPECT_EQ(write_text_file(root, path, "x").error(), refusal);
        EXPECT_EQ(create_dir(root, path, Recursion::Yes).error(), refusal);
        EXPECT_EQ(remove_dir(root, path, Recursion::Yes).error(), refusal);
        EXPECT_EQ(remove_file(root, path).error(), refusal);
    }
    EXPECT_EQ(slurp(outside / "keep" / "precious"), "precious");
    EXPECT_TRUE(fs::exists(root));
}

TEST_F(FacilitiesFs, ExistsForFilesAndFolders)
{
    fs::create_directories(root / "dir");
    std::ofstream(root / "dir" / "file") << "x";
    EXPECT_EQ(file_exists(root, at("dir")), true);
    EXPECT_EQ(file_exists(root, at("dir/file")), true);
    EXPECT_EQ(file_exists(root, at("dir/missing")), false);
    EXPECT_EQ(file_exists(root, at("missing/deeper")), false);
}

TEST_F(FacilitiesFs, WriteReplacesWholeFileAndLeavesNoTemporary)
{
    std::string path = at("version.json");
    ASSERT_TRUE(write_text_file(root, path, "{\"force\":\"1.0.0\",\"long\":\"" + std::string(100000, 'x') + "\"}"));
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(write_text_file(root, path, "{\"force\":\"1.0.1\"}"));
    EXPECT_EQ(slurp(path), "{\"force\":\"1.0.1\"}");
    EXPECT_EQ(read_text_file(root, path), "{\"force\":\"1.0.1\"}");
    EXPECT_EQ(names_in(root).size(), 2u) << "only out and version.json";
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "a replaced file keeps its mode";
}

TEST_F(FacilitiesFs, FailedWriteKeepsTheOldFile)
{
    std::string path = at("version.json");
    ASSERT_TRUE(write_text_file(root, path, "old"));
    // A file-size limit makes the write fail part-way, as a full disk would; a
    // truncate-and-write would leave the first 1000 bytes behind.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = write_text_file(root, path, std::string(5000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(written);
    EXPECT_EQ(slurp(path), "old");
    EXPECT_EQ(names_in(root).size(), 2u) << "no temporary left behind";
}

TEST_F(FacilitiesFs, WriteIntoAFolderFailsCleanly)
{
    fs::create_directories(root / "dir");
    EXPECT_FALSE(write_text_file(root, at("dir"), "x"));
    EXPECT_FALSE(write_text_file(root, at("missing/file"), "x"));
    EXPECT_TRUE(fs::is_directory(root / "dir"));
    EXPECT_EQ(names_in(root).size(), 2u) << "no temporary left behind";
}

// No link below the root is followed, even one that stays inside: a link is where a
// swap could lead outside. A refused write leaves no temporary behind.
TEST_F(FacilitiesFs, LinksInsideTheRootAreNotFollowed)
{
    fs::create_directories(root / "real");
    std::ofstream(root / "real" / "file") << "real";
    fs::create_directory_symlink(root / "real", root / "folder-link");
    fs::create_symlink(root / "real" / "file", root / "file-link");
    auto names_before = names_in(root).size();
    for (const char* relative : {"folder-link/file", "file-link"}) {
        std::string path = at(relative);
        std::string refusal = "path not allowed on the configured scope: " + path;
        EXPECT_EQ(file_exists(root, path).error(), refusal);
        EXPECT_EQ(read_text_file(root, path).error(), refusal);
        EXPECT_EQ(write_text_file(root, path, "x").error(), refusal);
    }
    EXPECT_EQ(create_dir(root, at("folder-link/sub"), Recursion::Yes).error(),
              "path not allowed on the configured scope: " + at("folder-link/sub"));
    EXPECT_EQ(remove_dir(root, at("folder-link"), Recursion::Yes).error(),
              "path not allowed on the configured scope: " + at("folder-link"));
    EXPECT_EQ(slurp(root / "real" / "file"), "real");
    EXPECT_EQ(names_in(root).size(), names_before) << "no temporary left behind";
    EXPECT_EQ(names_in(root / "real").size(), 1u);
    // Removing a link removes the link itself.
    EXPECT_TRUE(remove_file(root, at("file-link")));
    EXPECT_TRUE(remove_file(root, at("folder-link")));
    EXPECT_EQ(slurp(root / "real" / "file"), "real");
}

TEST_F(FacilitiesFs, LinkThenDotDotActsOnTheCheckedPath)
{
    // The system would take out/.. to T; the check took it to share.
    ASSERT_TRUE(write_text_file(root, at("out/../victim"), "x"));
    EXPECT_TRUE(fs::exists(root / "victim"));
    EXPECT_FALSE(fs::exists(top / "victim"));
}

TEST_F(FacilitiesFs, ReadRefusesInvalidUtf8AndNonFiles)
{
    std::ofstream(root / "latin1", std::ios::binary) << "caf\xe9";
    std::ofstream(root / "utf8", std::ios::binary) << "caf\xc3\xa9";
    EXPECT_EQ(read_text_file(root, at("utf8")), "caf\xc3\xa9");
    EXPECT_FALSE(read_text_file(root, at("latin1")));
    EXPECT_FALSE(read_text_file(root, at("missing")));
    fs::create_directories(root / "dir");
    EXPECT_FALSE(read_text_file(root, at("dir")));
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_text_file(root, at("fifo"))) << "and no wait for a writer";
}

TEST_F(FacilitiesFs, CreateDirRecursiveIsIdempotent)
{
    std::string path = at("Tandrel Studios Inc/Quorvale Launcher");
    ASSERT_TRUE(create_dir(root, path, Recursion::Yes));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(create_dir(root, path, Recursion::Yes));
    EXPECT_FALSE(create_dir(root, path, Recursion::No)) << "exists";
    EXPECT_FALSE(create_dir(root, at("a/b"), Recursion::No)) << "no parent";
    std::ofstream(root / "file") << "x";
    EXPECT_FALSE(create_dir(root, at("file"), Recursion::Yes));
}

TEST_F(FacilitiesFs, RemoveDirRecursiveRemovesLinksNotTheirTargets)
{
    fs::path install = root / "install";
    fs::create_directories(install / "game" / "data");
    std::ofstream(install / "game" / "data" / "level") << "x";
    std::ofstream(install / "version.json") << "{}";
    fs::create_directory_symlink(outside, install / "game" / "to-outside");
    fs::create_symlink(outside / "keep" / "precious", install / "precious-link");

    auto removed = remove_dir(root, install.string(), Recursion::Yes);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(install));
    EXPECT_EQ(slurp(outside / "keep" / "precious"), "precious");
    EXPECT_EQ(names_in(outside).size(), 1u);
}

TEST_F(FacilitiesFs, RemoveDirAndRemoveFileKeepToTheirKind)
{
    fs::create_directories(root / "full" / "x");
    fs::create_directories(root / "empty");
    std::ofstream(root / "file") << "x";
    fs::create_directory_symlink(root / "full", root / "link-to-full");

    EXPECT_FALSE(remove_dir(root, at("full"), Recursion::No)) << "not empty";
    EXPECT_FALSE(remove_dir(root, at("file"), Recursion::Yes));
    EXPECT_FALSE(remove_dir(root, at("link-to-full"), Recursion::Yes));
    EXPECT_FALSE(remove_dir(root, at("missing"), Recursion::Yes));
    EXPECT_TRUE(fs::exists(root / "full" / "x"));
    EXPECT_TRUE(remove_dir(root, at("empty"), Recursion::No));
    EXPECT_FALSE(fs::exists(root / "empty"));

    EXPECT_FALSE(remove_file(root, at("full")));
    EXPECT_FALSE(remove_file(root, at("missing")));
    EXPECT_TRUE(remove_file(root, at("file")));
    EXPECT_FALSE(fs::exists(root / "file"));
}

TEST(FacilitiesUtf8, StrictDecoding)
{
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x8e\xae", true},
        {"\xf4\x8f\xbf\xbf", true}, // U+10FFFF
        {std::string("a\0b", 3), true},
        {"\xe9", false}, // Latin-1
        {"\xc3", false}, // cut short
        {"\xe2\x82", false},
        {"\xc0\xaf", false}, // overlong "/"
        {"\xe0\x80\xaf", false},
        {"\xf0\x80\x80\xaf", false},
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
        {"\xf8\x88\x80\x80\x80", false},
        {"\x80", false}, // lone continuation
        {"\xc3\x28", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(FacilitiesPathText, JoinAndBaseName)
{
    struct JoinCase {
        std::vector<std::string> segments;
        std::string joined;
        char separator = '/';
    };
    const JoinCase joins[] = {
        {{"/home/u/.local/share", "Tandrel Studios Inc", "Quorvale Launcher"},
         "/home/u/.local/share/Tandrel Studios Inc/Quorvale Launcher"},
        {{"/a/", "b"}, "/a/b"},
        {{"/a//", "//b/", "c"}, "/a/b/c"},
        {{"/a", "/b"}, "/a/b"}, // an absolute segment does not start over
        {{"/", "a"}, "/a"},
        {{"a", "", "b"}, "a/b"},
        {{"a", "/"}, "a"},
        {{"dir", "sub/game"}, "dir/sub/game"},
        {{}, ""},
        // Windows: its own separator between segments, and "/" read as one as well.
        {{"C:\\Users\\u\\AppData\\Local", "Tandrel Studios Inc", "Quorvale Launcher"},
         "C:\\Users\\u\\AppData\\Local\\Tandrel Studios Inc\\Quorvale Launcher", '\\'},
        {{"C:\\", "a"}, "C:\\a", '\\'},
        {{"C:\\a\\/", "/\\b", "game/sub"}, "C:\\a\\b\\game/sub", '\\'},
    };
    for (const auto& c : joins)
        EXPECT_EQ(join_paths(c.segments, c.separator), c.joined) << testing::PrintToString(c.segments);

    struct BaseCase {
        const char* path;
        const char* base;
        char separator = '/';
    };
    const BaseCase bases[] = {
        {"https://h/a/game.zip", "game.zip"},
        {"https://h/a/game.zip?x=1", "game.zip?x=1"},
        {"https://h/a/game.zip#part", "game.zip#part"},
        {"/a/b/", "b"},
        {"/a/b//", "b"},
        {"name", "name"},
        {"/", ""},
        {"", ""},
        {"a\\b", "a\\b"}, // a backslash is part of a name on Linux
        {"https://h/a/game.zip", "game.zip", '\\'},
        {"C:\\a\\game.zip", "game.zip", '\\'},
        {"C:\\a\\b\\/", "b", '\\'},
    };
    for (const auto& c : bases)
        EXPECT_EQ(base_name(c.path, c.separator), c.base) << c.path;
}

} // namespace
