// The operating-system layer on the system it was built for: UTF-8 paths, files through
// our handle, the per-user folders. The same cases run on Linux and, under wine, Windows.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/folders.hpp"
#include "os/path.hpp"
#include "os/tree_writer.hpp"
#include "support/case_names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv;

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string read_at(os::NativeHandle file, std::uint64_t offset, std::size_t size)
{
    std::string out(size, '\0');
    auto n = os::read_at(file, offset, std::as_writable_bytes(std::span(out)));
    EXPECT_TRUE(n) << n.error().message();
    out.resize(n ? *n : 0);
    return out;
}

class OsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = os::create_private_folder(fs::temp_directory_path(), "qv-os-test-");
        ASSERT_TRUE(made) << made.error().message();
        m_dir = *made;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

// Names the page and the manifest hand over as UTF-8 must reach the file system as the
// same characters, and come back the same: mingw's path(std::string) reads the ANSI code page.
class Utf8Names : public OsFiles, public ::testing::WithParamInterface<std::string> {};

TEST_P(Utf8Names, RoundTripThroughTheFileSystem)
{
    const std::string& name = GetParam();
    std::string folder = os::path_to_utf8(m_dir);
    fs::path path = os::path_from_utf8(folder + "/" + name);
    auto file = os::open_file(path, {.access = os::Access::Write, .creation = os::Creation::CreateNew});
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(os::write_all(file->get(), name));
    ASSERT_FALSE(file->close());

    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(m_dir))
        listed.insert(os::path_to_utf8(entry.path().filename()));
    EXPECT_EQ(listed, std::set<std::string>{name});
    EXPECT_EQ(slurp(path), name);
}

INSTANTIATE_TEST_SUITE_P(Os, Utf8Names,
                         ::testing::Values("plain.txt", "caf\xc3\xa9.txt", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                           "emoji \xf0\x9f\x98\x80 and space", "quote ' and [brackets]"),
                         qv::test::named_by([](const std::string& s) { return s; }));

TEST_F(OsFiles, OpenErrorsAreThePortableConditions)
{
    auto missing = os::open_file(m_dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory) << missing.error().message();

    auto inside_missing = os::open_file(m_dir / "no-folder" / "file", {.access = os::Access::Write,
                                                                       .creation = os::Creation::CreateOrTruncate});
    ASSERT_FALSE(inside_missing);
    EXPECT_EQ(inside_missing.error(), std::errc::no_such_file_or_directory) << inside_missing.error().message();

    std::ofstream(m_dir / "there") << "x";
    auto exists = os::open_file(m_dir / "there", {.access = os::Access::Write, .creation = os::Creation::CreateNew});
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error(), std::errc::file_exists) << exists.error().message();
    EXPECT_EQ(slurp(m_dir / "there"), "x");
}

TEST_F(OsFiles, WritesReadsAndAppends)
{
    fs::path path = m_dir / "data";
    auto writer = os::open_file(path, {.access = os::Access::Write, .creation = os::Creation::CreateOrTruncate});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(os::write_all(writer->get(), "hello world"));
    ASSERT_TRUE(os::sync(writer->get()));
    ASSERT_FALSE(writer->close());

    // Two appenders never overwrite each other: each write lands at the end.
    auto first = os::open_file(path, {.access = os::Access::Append, .creation = os::Creation::CreateOrOpen});
    auto second = os::open_file(path, {.access = os::Access::Append, .creation = os::Creation::OpenExisting});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(os::write_all(first->get(), "!"));
    ASSERT_TRUE(os::write_all(second->get(), "?"));
    ASSERT_TRUE(os::write_all(first->get(), "."));

    auto reader = os::open_file(path);
    ASSERT_TRUE(reader);
    auto info = os::file_info(reader->get());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, os::FileType::Regular);
    EXPECT_EQ(info->size, 14u);
    EXPECT_EQ(read_at(reader->get(), 6, 100), "world!?.");
    EXPECT_EQ(read_at(reader->get(), 0, 5), "hello");
    EXPECT_EQ(read_at(reader->get(), 14, 10), "");
    EXPECT_EQ(read_at(reader->get(), 1000, 10), "");

    auto other = os::open_file(path);
    ASSERT_TRUE(other);
    std::array<std::byte, 8> buffer{};
    std::string all;
    for (;;) {
        auto n = os::read_some(other->get(), buffer);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0)
            break;
        all.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(all, "hello world!?.");
}

TEST_F(OsFiles, CreateOrTruncateEmptiesAndCreateOrOpenKeeps)
{
    fs::path path = m_dir / "kept";
    std::ofstream(path) << "0123456789";
    ASSERT_TRUE(os::open_file(path, {.access = os::Access::Write, .creation = os::Creation::CreateOrOpen}));
    EXPECT_EQ(slurp(path), "0123456789");
    ASSERT_TRUE(os::open_file(path, {.access = os::Access::Write, .creation = os::Creation::CreateOrTruncate}));
    EXPECT_EQ(slurp(path), "");
}

// Files the launcher holds open (the log, a download, an archive being read) may be moved
// away and removed meanwhile, as on POSIX: Windows refuses both without delete sharing.
TEST_F(OsFiles, AnOpenFileCanBeMovedAndRemoved)
{
    fs::path path = m_dir / "held";
    std::ofstream(path) << "old";
    auto held = os::open_file(path);
    ASSERT_TRUE(held);

    std::error_code ec;
    fs::rename(path, m_dir / "moved", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_at(held->get(), 0, 10), "old");
    EXPECT_TRUE(fs::remove(m_dir / "moved", ec)) << ec.message();
    std::ofstream(path) << "new";
    EXPECT_EQ(slurp(path), "new");
}

// The log's older file is replaced this way while the newer one may still be read.
TEST_F(OsFiles, RenameReplacesAFileButNotAFolder)
{
    std::ofstream(m_dir / "new") << "new";
    std::ofstream(m_dir / "old") << "old";
    ASSERT_TRUE(os::rename_replacing(m_dir / "new", m_dir / "old"));
    EXPECT_FALSE(fs::exists(m_dir / "new"));
    EXPECT_EQ(slurp(m_dir / "old"), "new");
    ASSERT_TRUE(os::rename_replacing(m_dir / "old", m_dir / "absent"));
    EXPECT_EQ(slurp(m_dir / "absent"), "new");

    EXPECT_EQ(os::rename_replacing(m_dir / "missing", m_dir / "absent").error(), std::errc::no_such_file_or_directory);
    fs::create_directories(m_dir / "folder" / "inside");
    EXPECT_FALSE(os::rename_replacing(m_dir / "absent", m_dir / "folder"));
    EXPECT_EQ(slurp(m_dir / "absent"), "new");
}

TEST_F(OsFiles, AFolderOpensAsAFolder)
{
    auto folder = os::open_file(m_dir);
    ASSERT_TRUE(folder) << folder.error().message();
    auto info = os::file_info(folder->get());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, os::FileType::Directory);
}

TEST_F(OsFiles, RefusingTheFinalLinkOpensFilesButNotLinks)
{
    std::ofstream(m_dir / "target") << "secret";
    EXPECT_TRUE(os::open_file(m_dir / "target", {.final_link = os::FinalLink::Refuse}));
    std::error_code ec;
    fs::create_symlink(m_dir / "target", m_dir / "link", ec);
    if (ec)
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    EXPECT_TRUE(os::open_file(m_dir / "link"));
    EXPECT_FALSE(os::open_file(m_dir / "link", {.final_link = os::FinalLink::Refuse}));
    EXPECT_FALSE(os::open_file(m_dir / "link", {.access = os::Access::Write,
                                                .creation = os::Creation::CreateOrTruncate,
                                                .final_link = os::FinalLink::Refuse}));
    EXPECT_EQ(slurp(m_dir / "target"), "secret");
}

TEST_F(OsFiles, PrivateFoldersAreNewAndDistinct)
{
    std::set<fs::path> made;
    for (int i = 0; i < 20; ++i) {
        auto folder = os::create_private_folder(m_dir, "qv-");
        ASSERT_TRUE(folder) << folder.error().message();
        EXPECT_TRUE(fs::is_directory(*folder));
        EXPECT_EQ(folder->parent_path(), m_dir);
        EXPECT_EQ(os::path_to_utf8(folder->filename()).rfind("qv-", 0), 0u);
        // Its owner may write into it.
        std::ofstream(*folder / "file") << "x";
        EXPECT_EQ(slurp(*folder / "file"), "x");
        made.insert(*folder);
    }
    EXPECT_EQ(made.size(), 20u);
    EXPECT_FALSE(os::create_private_folder(m_dir / "missing", "qv-"));
}

// What stands at a path, and folders made and removed by path, alike on both systems.
TEST_F(OsFiles, EntriesAreToldApartMadeAndRemoved)
{
    std::ofstream(m_dir / "file") << "12345";
    struct Case {
        fs::path path;
        os::EntryType type;
    };
    for (const auto& c : {Case{m_dir / "file", os::EntryType::Regular}, Case{m_dir, os::EntryType::Directory},
                          Case{m_dir / "missing", os::EntryType::None},
                          Case{m_dir / "missing" / "below", os::EntryType::None},
                          Case{m_dir / "file" / "below", os::EntryType::None}}) {
        auto status = os::entry_status(c.path);
        ASSERT_TRUE(status) << os::path_to_utf8(c.path) << ": " << status.error().message();
        EXPECT_EQ(status->type, c.type) << os::path_to_utf8(c.path);
    }
    EXPECT_EQ(os::entry_status(m_dir / "file")->size, 5u);

    EXPECT_TRUE(os::create_folders(m_dir / "a" / "b" / "c"));
    EXPECT_TRUE(os::create_folders(m_dir / "a" / "b"));
    EXPECT_EQ(os::create_folders(m_dir / "file" / "x").error(), std::errc::not_a_directory);
    EXPECT_EQ(os::create_folder(m_dir / "a").error(), std::errc::file_exists);
    EXPECT_EQ(os::create_folder(m_dir / "missing" / "x").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(os::remove_file(m_dir / "a").error(), std::errc::is_a_directory);
    EXPECT_EQ(os::remove_file(m_dir / "missing").error(), std::errc::no_such_file_or_directory);

    std::ofstream(m_dir / "a" / "b" / "c" / "data") << "x";
    ASSERT_TRUE(os::remove_tree(m_dir / "a"));
    EXPECT_FALSE(fs::exists(m_dir / "a"));
    EXPECT_TRUE(os::remove_tree(m_dir / "a")) << "nothing there is no error";
    ASSERT_TRUE(os::remove_file(m_dir / "file"));
    EXPECT_FALSE(fs::exists(m_dir / "file"));

    auto temporary = os::temporary_folder();
    ASSERT_TRUE(temporary) << temporary.error().message();
    EXPECT_TRUE(fs::is_directory(*temporary));
}

// A link inside a tree is removed, never entered: what it names stays.
TEST_F(OsFiles, RemovingATreeTakesLinksNotWhatTheyName)
{
    fs::create_directories(m_dir / "outside");
    std::ofstream(m_dir / "outside" / "keep") << "keep";
    fs::create_directories(m_dir / "tree");
    std::error_code ec;
    fs::create_directory_symlink(m_dir / "outside", m_dir / "tree" / "link", ec);
    if (ec)
        GTEST_SKIP() << "no folder links here: " << ec.message();
    EXPECT_EQ(os::entry_status(m_dir / "tree" / "link", os::FinalLink::Refuse)->type, os::EntryType::Link);
    EXPECT_EQ(os::entry_status(m_dir / "tree" / "link")->type, os::EntryType::Directory);
    ASSERT_TRUE(os::remove_tree(m_dir / "tree"));
    EXPECT_FALSE(fs::exists(m_dir / "tree"));
    EXPECT_EQ(slurp(m_dir / "outside" / "keep"), "keep");
}

// Entries below a tree writer's folder are looked at, moved and removed by their names,
// never through a link on the way: what a link names stays where it is.
TEST_F(OsFiles, TreeWritersMoveEntriesNeverThroughALink)
{
    fs::create_directories(m_dir / "outside");
    std::ofstream(m_dir / "outside" / "g.txt") << "outside";
    fs::create_directories(m_dir / "top" / "a");
    fs::create_directories(m_dir / "other");
    std::ofstream(m_dir / "top" / "a" / "f.txt") << "f";
    std::error_code folder_link, file_link, in_the_way;
    fs::create_directory_symlink(m_dir / "outside", m_dir / "top" / "l", folder_link);
    fs::create_symlink(m_dir / "outside" / "g.txt", m_dir / "top" / "fl", file_link);
    fs::create_directory_symlink(m_dir / "outside", m_dir / "other" / "in", in_the_way);
    if (folder_link || file_link || in_the_way)
        GTEST_SKIP() << "no links here";
    auto top = os::TreeWriter::open(m_dir / "top", os::LinkInTheWay::Replace);
    auto other = os::TreeWriter::open(m_dir / "other", os::LinkInTheWay::Replace);
    ASSERT_TRUE(top && other);
    using Names = std::vector<std::string>;
    auto loop = std::make_error_code(std::errc::too_many_symbolic_link_levels);

    EXPECT_EQ(top->status(Names{"fl"})->type, os::EntryType::Link);
    EXPECT_EQ(top->status(Names{"a", "f.txt"})->size, 1u);
    EXPECT_EQ(top->status(Names{"a", "f.txt", "below"})->type, os::EntryType::None);
    EXPECT_EQ(top->status(Names{"l", "g.txt"}).error(), loop);
    EXPECT_EQ(top->open_for_reading(Names{"fl"}).error(), loop);
    EXPECT_EQ(top->open_for_reading(Names{"l", "g.txt"}).error(), loop);
    EXPECT_EQ(top->move(Names{"l", "g.txt"}, *other, Names{"g.txt"}).error(), loop);
    auto items = top->list({});
    ASSERT_TRUE(items);
    std::set<std::string> listed;
    for (const auto& item : *items)
        listed.insert(item.name + (item.type == os::EntryType::Link ? " link" : ""));
    EXPECT_EQ(listed, (std::set<std::string>{"a", "fl link", "l link"}));

    // A link moves as the link; the folders above the target are made, a link in their
    // way replaced by a real folder.
    ASSERT_TRUE(top->move(Names{"fl"}, *other, Names{"moved"}));
    EXPECT_TRUE(fs::is_symlink(m_dir / "other" / "moved"));
    ASSERT_TRUE(top->move(Names{"a", "f.txt"}, *other, Names{"in", "deep", "f.txt"}));
    EXPECT_FALSE(fs::is_symlink(m_dir / "other" / "in"));
    EXPECT_EQ(slurp(m_dir / "other" / "in" / "deep" / "f.txt"), "f");
    EXPECT_TRUE(other->sync_folder(Names{"in", "deep"}));
    EXPECT_EQ(other->remove_empty_folder(Names{"in"}).error(), std::errc::directory_not_empty);
    EXPECT_EQ(top->remove_empty_folder(Names{"l"}).error(), loop);
    ASSERT_TRUE(top->remove_empty_folder(Names{"a"}));
    EXPECT_FALSE(fs::exists(m_dir / "top" / "a"));
    EXPECT_EQ(slurp(m_dir / "outside" / "g.txt"), "outside");
    EXPECT_FALSE(fs::exists(m_dir / "outside" / "deep"));
}

TEST(OsFolders, LocalDataIsAnAbsoluteFolder)
{
    auto dir = os::local_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    fs::path path = os::path_from_utf8(*dir);
    EXPECT_TRUE(path.is_absolute()) << *dir;
}

TEST(OsHandle, CloseReportsAFailedClose)
{
    os::Handle none;
    EXPECT_FALSE(none.close());
    // A handle value nothing was opened as: the close fails, and the handle is gone.
    os::Handle bogus(0x7ffe);
    EXPECT_TRUE(bogus.close());
    EXPECT_FALSE(bogus.is_open());
}

} // namespace
