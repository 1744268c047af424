// extract_file over real archives, writing real folders and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/extract.hpp"
#include "log/log_sinks.hpp"
#include "os/posix/beneath.hpp"
#include "support/case_names.hpp"
#include "support/null_device.hpp"
#include "support/small_tmpfs.hpp"
#include "support/zip_fixtures.hpp"
#include "zip/archive.hpp"
#include "zip/names.hpp"

namespace fs = std::filesystem;
using qv::Json;

namespace {

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

fs::path fixture(const std::string& name) { return qv::test::zip_fixtures() / name; }

class RecordingSink : public qv::EventSink {
public:
    explicit RecordingSink(bool deliver) : m_deliver(deliver) {}
    bool emit(std::string_view event, const Json& payload) override
    {
        events.emplace_back(std::string(event), payload);
        return m_deliver;
    }
    std::vector<std::pair<std::string, Json>> events;

private:
    bool m_deliver;
};

struct Outcome {
    qv::CommandResult result;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::string> log; // "[LEVEL][target] message", without the time stamp
};

Outcome extract(const std::string& path, const std::string& desc, bool deliver = true)
{
    FILE* log_file = std::tmpfile();
    qv::log::set_sinks({::fileno(log_file)});
    RecordingSink sink(deliver);
    Outcome outcome{qv::extract_file({path, desc}, sink), {}, {}};
    qv::log::set_sinks({STDERR_FILENO});
    outcome.events = sink.events;
    std::rewind(log_file);
    char line[4096];
    while (std::fgets(line, sizeof line, log_file)) {
        std::string text(line);
        text.pop_back();
        outcome.log.push_back(text.substr(text.find("][", text.find("][") + 2) + 1));
    }
    std::fclose(log_file);
    return outcome;
}

// Every regular file below `root`, by relative path, with its content.
std::map<std::string, std::string> tree(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink())
            files[fs::relative(e.path(), root).string()] = slurp(e.path());
    return files;
}

mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

class ExtractTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qv-extract-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        ::umask(022);
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path m_root;
};

// Progress that only rises and ends at exactly 1, then "UNZIP_DONE".
void expect_success(const Outcome& o, const std::string& path)
{
    ASSERT_TRUE(o.result) << o.result.error();
    EXPECT_TRUE(o.result->is_null());
    ASSERT_GE(o.events.size(), 2u);
    EXPECT_EQ(o.events.back().first, "UNZIP_DONE");
    EXPECT_EQ(o.events.back().second, (Json{{"appPath", path}}));
    double previous = 0;
    for (std::size_t i = 0; i + 1 < o.events.size(); ++i) {
        ASSERT_EQ(o.events[i].first, "UNZIP_PROGRESS") << i;
        double progress = o.events[i].second.at("progress").get<double>();
        EXPECT_GE(progress, previous) << i;
        previous = progress;
    }
    EXPECT_EQ(previous, 1.0);
}

bool announced_done(const Outcome& o)
{
    return std::any_of(o.events.begin(), o.events.end(), [](const auto& e) { return e.first == "UNZIP_DONE"; });
}

class ToolArchiveExtract : public ExtractTest, public testing::WithParamInterface<std::string> {};

TEST_P(ToolArchiveExtract, UnpacksEveryFileBelowItsTopFolder)
{
    fs::path dest = m_root / "dest";
    auto o = extract(fixture(GetParam()), dest);
    expect_success(o, fixture(GetParam()));
    fs::path payload = qv::test::zip_fixtures() / "payload";
    for (const char* name : {"Game/readme.txt", "Game/data/random.bin", "Game/data/empty.txt", "Game/bin/run.sh"})
        EXPECT_EQ(slurp(dest / name), slurp(payload / name)) << name;
    // Made on Unix with execute bits: executable here too; the rest is not.
    EXPECT_EQ(mode_of(dest / "Game/bin/run.sh") & 0777, 0755u);
    EXPECT_EQ(mode_of(dest / "Game/readme.txt") & 0777, 0644u);
    // A tool that stores the link as a link gets one back; others store the file it names.
    if (fs::is_symlink(dest / "Game/link")) {
        EXPECT_EQ(fs::read_symlink(dest / "Game/link"), "readme.txt");
    } else if (fs::exists(dest / "Game/link")) {
        EXPECT_EQ(slurp(dest / "Game/link"), slurp(payload / "Game/readme.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolArchiveExtract,
                         testing::Values("infozip-deflate.zip", "infozip-store.zip", "infozip-bzip2.zip",
                                         "bsdtar-deflate.zip", "7z-deflate.zip", "7z-bzip2.zip",
                                         "python-deflate.zip", "python-zip64.zip", "ours-zstd.zip"),
                         [](const auto& test) {
                             std::string name = test.param.substr(0, test.param.find('.'));
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(ExtractTest, WritesItsRecordsInOrder)
{
    fs::path dest = m_root / "dest";
    std::string path = fixture("infozip-deflate.zip");
    auto o = extract(path, dest);
    expect_success(o, path);
    auto archive = qv::zip::Archive::open(std::move(*qv::zip::FileSource::open(path)));
    ASSERT_TRUE(archive);
    std::vector<std::string> expected{"[INFO][QVlauncher] " + path + " " + dest.string(),
                                      "[DEBUG][qv::extract] Extracting to " + dest.string()};
    for (const auto& e : archive->entries())
        expected.push_back("[TRACE][qv::extract] Extracting " + e.name + " to " +
                           (dest / qv::zip::relative_path(e.name)).string());
    expected.push_back("[DEBUG][qv::extract] Extracted " + std::to_string(archive->size()) + " files");
    EXPECT_EQ(o.log, expected);
}

TEST_F(ExtractTest, EmptyArchiveCreatesOnlyTheDestination)
{
    fs::path dest = m_root / "dest";
    std::string path = fixture("python-empty.zip");
    auto o = extract(path, dest);
    expect_success(o, path);
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_TRUE(fs::is_empty(dest));
    ASSERT_FALSE(o.log.empty());
    EXPECT_EQ(o.log.back(), "[DEBUG][qv::extract] Extracted 0 files");
}

TEST_F(ExtractTest, EntryPathsStayInsideTheDestination)
{
    fs::path dest = m_root / "a" / "dest";
    fs::create_directory(m_root / "a");
    auto o = extract(fixture("ours-paths.zip"), dest);
    expect_success(o, fixture("ours-paths.zip"));
    // Nothing beside the destination, and exactly these files in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root), {}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root / "a"), {}), 1);
    std::map<std::string, std::string> expected{
        {"x.txt", "3"},   {"a/y.txt", "4"}, {"z.txt", "5"},   {"dir", "6"},
        {"nul.txt", "7"}, {"unc.txt", "8"}, {"verb.txt", "9"}, {"sub/deep/f.txt", "10"}};
    EXPECT_EQ(tree(dest), expected);
    // "/" and ".." are skipped without a record: 12 entries, 10 trace records.
    int traces = 0;
    for (const auto& line : o.log)
        traces += line.starts_with("[TRACE]");
    EXPECT_EQ(traces, 10);
}

TEST_F(ExtractTest, ReplacesNamedFilesAndLeavesTheOthers)
{
    fs::path dest = m_root / "dest";
    fs::create_directories(dest / "Game");
    std::ofstream(dest / "Game/readme.txt") << std::string(100000, 'o');
    std::ofstream(dest / "other.txt") << "mine";
    std::string path = fixture("infozip-deflate.zip");
    expect_success(extract(path, dest), path);
    EXPECT_EQ(slurp(dest / "Game/readme.txt"), slurp(qv::test::zip_fixtures() / "payload/Game/readme.txt"));
    EXPECT_EQ(slurp(dest / "other.txt"), "mine");
}

TEST_F(ExtractTest, FileBeforeItsFolderEntryAndRepeatedFolders)
{
    std::string path = fixture("ours-order.zip");
    expect_success(extract(path, m_root / "dest"), path);
    EXPECT_EQ(slurp(m_root / "dest/d/f.txt"), "file before its folder");
}

TEST_F(ExtractTest, MissingParentOfTheDestinationFailsBeforeWriting)
{
    auto o = extract(fixture("infozip-deflate.zip"), m_root / "missing" / "dest");
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "Failed to create the destination folder '" + (m_root / "missing/dest").string() + "'");
    EXPECT_TRUE(o.events.empty());
    EXPECT_TRUE(fs::is_empty(m_root));
}

TEST_F(ExtractTest, MissingArchiveChangesNothing)
{
    auto o = extract((m_root / "none.zip").string(), m_root / "dest");
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "Failed to open the archive file '" + (m_root / "none.zip").string() + "'");
    EXPECT_TRUE(o.events.empty());
    EXPECT_TRUE(fs::is_empty(m_root));
}

struct FailureRow {
    std::string fixture;
    std::string error;                          // contained in the error text
    std::map<std::string, std::string> on_disk; // every file in the destination afterwards
};

class ExtractFailure : public ExtractTest, public testing::WithParamInterface<FailureRow> {};

TEST_P(ExtractFailure, LeavesWhatTheFailureTableSays)
{
    const FailureRow& row = GetParam();
    fs::path dest = m_root / "dest";
    auto o = extract(fixture(row.fixture), dest);
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().find(row.error), std::string::npos) << o.result.error();
    EXPECT_FALSE(announced_done(o));
    EXPECT_EQ(tree(dest), row.on_disk);
}

const std::string first = "first entry\n";
const std::string lying = [] {
    std::string s;
    for (int i = 0; i < 100; ++i)
        s += "lying size ";
    return s;
}();
const std::string damaged = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i)
        s += "damaged entry ";
    return s;
}();

INSTANTIATE_TEST_SUITE_P(Table, ExtractFailure, testing::Values(
    FailureRow{"not-a-zip.zip", "Failed to read the archive", {}},
    FailureRow{"ours-aes-missing.zip", "Failed to read the archive", {}},
    FailureRow{"ours-overlap.zip", "Entries overlap", {}},
    FailureRow{"ours-encrypted-second.zip", "Password required to decrypt file", {{"first.txt", first}}},
    FailureRow{"ours-aes.zip", "Password required to decrypt file", {{"first.txt", first}}},
    FailureRow{"ours-method9.zip", "Compression method not supported", {{"first.txt", first}}},
    FailureRow{"ours-method14.zip", "Compression method not supported", {{"first.txt", first}}},
    FailureRow{"ours-local-name.zip", "Damaged local file header", {{"first.txt", first}}},
    // The CRC-32 is known only at the end: the damaged file holds all its bytes.
    FailureRow{"ours-bad-crc.zip", "Invalid checksum", {{"first.txt", first}, {"bad.txt", damaged}}},
    // A lying size: the file holds the declared bytes and not one more.
    FailureRow{"ours-lying-long.zip", "longer than its declared size", {{"long.txt", lying.substr(0, 100)}}},
    FailureRow{"ours-nameless.zip", "Refused the entry '../': the entry holds data but no name to write it under",
               {{"first.txt", first}}},
    FailureRow{"ours-prepended.zip", "holds data before the archive", {}}),
    qv::test::named_by([](const FailureRow& row) { return row.fixture; }));

TEST_F(ExtractTest, UnsupportedToolEntriesFailWithTheirReason)
{
    auto lzma = extract(fixture("7z-lzma.zip"), m_root / "lzma");
    ASSERT_FALSE(lzma.result);
    EXPECT_NE(lzma.result.error().find("Compression method not supported"), std::string::npos);
    auto crypt = extract(fixture("infozip-encrypted.zip"), m_root / "crypt");
    ASSERT_FALSE(crypt.result);
    EXPECT_NE(crypt.result.error().find("Password required to decrypt file"), std::string::npos);
}

TEST_F(ExtractTest, TruncatedDataLeavesThePartWritten)
{
    auto o = extract(fixture("ours-truncated.zip"), m_root / "dest");
    ASSERT_FALSE(o.result);
    std::string written = slurp(m_root / "dest/cut.txt");
    EXPECT_FALSE(written.empty());
    EXPECT_TRUE(lying.starts_with(written));
}

TEST_F(ExtractTest, AFileWhereAFolderIsNeededFails)
{
    fs::path dest = m_root / "dest";
    fs::create_directory(dest);
    std::ofstream(dest / "Game") << "a file";
    auto o = extract(fixture("infozip-deflate.zip"), dest);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "Failed to create the folder '" + (dest / "Game").string() + "'");
    EXPECT_FALSE(announced_done(o));
}

struct PlantedLink {
    std::string name;
    std::string in_the_way; // below the destination
    bool folder;            // the link names a folder outside
};

class PlantedLinks : public ExtractTest, public testing::WithParamInterface<PlantedLink> {
protected:
    void TearDown() override
    {
        qv::os::beneath::force_walk(false);
        ExtractTest::TearDown();
    }
};

// An old install where a file or a folder was replaced by a link to something outside:
// the link goes, never what it names, and the destination ends with real files.
TEST_P(PlantedLinks, AreReplacedNotWrittenThrough)
{
    const PlantedLink& row = GetParam();
    std::string path = fixture("infozip-deflate.zip");
    fs::path payload = qv::test::zip_fixtures() / "payload";
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walk" : "kernel");
        qv::os::beneath::force_walk(walk);
        fs::path case_root = m_root / (walk ? "walk" : "kernel");
        fs::path outside = case_root / "outside";
        fs::path dest = case_root / "dest";
        fs::create_directories(outside / "data");
        std::ofstream(outside / "readme.txt") << "outside";
        fs::path planted = dest / row.in_the_way;
        fs::create_directories(planted.parent_path());
        fs::create_symlink(row.folder ? outside / "data" : outside / "readme.txt", planted);

        expect_success(extract(path, dest), path);
        EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"readme.txt", "outside"}}));
        EXPECT_FALSE(fs::is_symlink(planted));
        EXPECT_EQ(row.folder, fs::is_directory(fs::symlink_status(planted)));
        for (const char* name : {"Game/readme.txt", "Game/data/random.bin", "Game/data/empty.txt"})
            EXPECT_EQ(slurp(dest / name), slurp(payload / name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedLinks, testing::Values(
    PlantedLink{"FileLink", "Game/readme.txt", false},
    PlantedLink{"FolderLink", "Game/data", true},
    // The folder above them all: a link to an outside folder that is not even empty.
    PlantedLink{"TopFolderLink", "Game", true}),
    qv::test::named_by([](const PlantedLink& row) { return row.name; }));

TEST_F(ExtractTest, AFlushThatFailsEndsTheCallWithTheDiskText)
{
    fs::path dest = m_root / "dest";
    fs::create_directories(dest / "Game");
    // Writes into a null device succeed; flushing it fails, so the game would not be on the disk.
    if (!qv::test::make_null_device(dest / "Game/readme.txt"))
        GTEST_SKIP() << "cannot make a device node here: run as root to test a failed flush";
    auto o = extract(fixture("infozip-deflate.zip"), dest);
    ASSERT_FALSE(o.result);
    std::string text = "Failed to write the unpacked files to disk in '" + dest.string() + "'";
    EXPECT_EQ(o.result.error(), text);
    EXPECT_FALSE(announced_done(o));
    EXPECT_NE(std::find(o.log.begin(), o.log.end(), "[ERROR][qv::extract] " + text + ": Invalid argument"), o.log.end());
}

TEST_F(ExtractTest, AFullDiskEndsTheCallWithItsText)
{
    qv::test::SmallTmpfs disk("2m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not();
    fs::path dest = disk.path() / "dest";
    auto o = extract(fixture("ours-four-mib.zip"), dest);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "Failed to write the file '" + (dest / "big.bin").string() + "'");
    EXPECT_FALSE(announced_done(o));
    EXPECT_EQ(slurp(dest / "first.txt"), "first entry\n");
}

TEST_F(ExtractTest, OnlyExecuteBitsAreAppliedAndAFileReplacesTheArchivesLink)
{
    fs::path dest = m_root / "dest";
    ::umask(027);
    std::string path = fixture("ours-links.zip");
    expect_success(extract(path, dest), path);
    // "evil" is first a link to plain.txt, then a file: the file takes the link's place.
    EXPECT_TRUE(S_ISREG(mode_of(dest / "evil")));
    EXPECT_EQ(slurp(dest / "evil"), "replaced");
    EXPECT_EQ(slurp(dest / "plain.txt"), "plain");
    EXPECT_EQ(mode_of(dest / "run.sh") & 07777, 0750u);
    EXPECT_EQ(mode_of(dest / "setuid") & 07777, 0750u);
    EXPECT_EQ(mode_of(dest / "plain.txt") & 07777, 0640u);
    EXPECT_EQ(mode_of(dest / "fat.exe") & 07777, 0640u);
}

TEST_F(ExtractTest, LinkEntriesBecomeLinksThatResolve)
{
    fs::path dest = m_root / "dest";
    std::string library = fixture("infozip-library-link.zip");
    expect_success(extract(library, dest), library);
    EXPECT_EQ(fs::read_symlink(dest / "libfoo.so"), "libfoo.so.1");
    EXPECT_EQ(slurp(dest / "libfoo.so"), "\x7f" "ELF library");

    std::string inside = fixture("ours-links-inside.zip");
    expect_success(extract(inside, dest), inside);
    EXPECT_EQ(fs::read_symlink(dest / "d/up"), "../d/f.txt");
    EXPECT_EQ(slurp(dest / "top"), "f");
    // "w" was a link to "d" when "w/x.txt" came: a folder took its place.
    EXPECT_FALSE(fs::is_symlink(dest / "w"));
    EXPECT_EQ(slurp(dest / "w/x.txt"), "not in d");
    EXPECT_FALSE(fs::exists(dest / "d/x.txt"));
}

class EscapingLink : public ExtractTest, public testing::WithParamInterface<std::string> {};

// Judged with the archive's earlier links followed: each fixture's last entry leads out.
TEST_P(EscapingLink, IsRefusedAndNotMade)
{
    std::string path = fixture("ours-link-" + GetParam() + ".zip");
    auto archive = qv::zip::Archive::open(std::move(*qv::zip::FileSource::open(path)));
    ASSERT_TRUE(archive);
    std::string last = archive->entries().back().name;
    fs::path dest = m_root / "dest";
    auto o = extract(path, dest);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "Refused the entry '" + last + "': the link leads outside the folder");
    EXPECT_FALSE(announced_done(o));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / last)));
    EXPECT_EQ(slurp(dest / "first.txt"), first);
}

INSTANTIATE_TEST_SUITE_P(Table, EscapingLink,
                         testing::Values("absolute", "parent", "deep", "self-then-parent", "through-a-link", "loop"),
                         qv::test::named_by([](const std::string& name) { return name; }));

TEST_F(ExtractTest, AnEventThatCannotBeDeliveredFailsAfterTheWholeArchive)
{
    fs::path dest = m_root / "dest";
    std::string path = fixture("infozip-deflate.zip");
    auto o = extract(path, dest, false);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "Failed to emit the UNZIP_DONE event");
    // Four files and Game/link, a link.
    EXPECT_EQ(tree(dest).size(), 4u);
    EXPECT_TRUE(fs::is_symlink(dest / "Game/link"));
}

TEST_F(ExtractTest, AppPathIsThePathArgumentCharacterForCharacter)
{
    fs::create_directory(m_root / "In");
    fs::copy_file(fixture("python-empty.zip"), m_root / "In/Archive.ZIP");
    std::string path = m_root.string() + "//./In/../In/Archive.ZIP";
    auto o = extract(path, (m_root / "dest").string() + "/");
    expect_success(o, path);
}

TEST_F(ExtractTest, RelativePathsResolveAgainstTheCurrentFolder)
{
    fs::path before = fs::current_path();
    fs::copy_file(fixture("ours-order.zip"), m_root / "order.zip");
    fs::current_path(m_root);
    auto o = extract("order.zip", "out");
    fs::current_path(before);
    expect_success(o, "order.zip");
    EXPECT_EQ(slurp(m_root / "out/d/f.txt"), "file before its folder");
}

} // namespace
