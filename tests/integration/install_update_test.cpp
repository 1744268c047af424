// install_update and recover_update over real archives, on real file systems: a release
// swapped in over an installed one, killed at every step, a full disk, links planted in
// the install folder, a file the system holds busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/install_update.hpp"
#include "log/log_sinks.hpp"
#include "os/posix/beneath.hpp"
#include "support/case_names.hpp"
#include "support/recording_sink.hpp"
#include "support/release_fixtures.hpp"
#include "support/small_tmpfs.hpp"
#include "zip/archive.hpp"

namespace fs = std::filesystem;
using qv::Json;

namespace {

const std::string archive_a = "game-1.0.0.zip";
const std::string archive_b = "game-1.0.1.zip";
const std::string archive_big = "game-1.0.2.zip";
const std::string manifest_a = R"({"version":"1.0.0"})";
const std::string manifest_b = R"({"version":"1.0.1"})";
const std::string in_use_text = "The game is in use and could not be updated";

// The swap from A to B, one rename for each path that leaves (two files, the file where B
// has a folder, the old archive) and each new one (three files, the new archive), two for
// each of B's that replaces one of A's (the changed readme, the damaged file, version.json).
constexpr int renames_a_to_b = 4 + 4 + 3 * 2;

fs::path fixture(const std::string& name) { return qv::test::release_fixtures() / name; }

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file's bytes as a snapshot holds them: short ones as they are, readable when a
// comparison fails, others by their size and hash.
std::string bytes_of(const fs::path& p)
{
    std::string bytes = slurp(p);
    if (bytes.size() <= 64)
        return bytes;
    return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
}

// Everything below a folder, nothing followed: files by their bytes, folders as "dir/",
// links as their targets.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const fs::path& root)
{
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), root).string();
        auto status = it->symlink_status();
        if (fs::is_symlink(status))
            tree[name] = "link to " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            tree[name + "/"] = "";
        else if (fs::is_regular_file(status))
            tree[name] = bytes_of(it->path());
        else
            tree[name] = "something else";
    }
    return tree;
}

// What the install folder holds with a release in place.
Tree release_tree(const std::string& release, const std::string& archive, const std::string& manifest)
{
    Tree tree = snapshot(fixture(release));
    tree["version.json"] = manifest;
    tree[archive] = bytes_of(fixture(archive));
    return tree;
}
Tree tree_a() { return release_tree("a", archive_a, manifest_a); }
Tree tree_b() { return release_tree("b", archive_b, manifest_b); }

std::vector<std::string> swap_steps(int renames)
{
    std::vector<std::string> steps;
    for (int n = 1; n <= renames; ++n)
        steps.push_back("swap:" + std::to_string(n));
    return steps;
}

std::vector<std::string> install_steps()
{
    std::vector<std::string> steps{"staged", "ready"};
    for (auto& step : swap_steps(renames_a_to_b))
        steps.push_back(step);
    steps.emplace_back("swapped");
    steps.emplace_back("done");
    return steps;
}

// Runs `body` in a child process that kills itself with SIGKILL at `step`; whether it
// died there.
bool killed_at(const std::string& step, const std::function<void(const qv::InstallStepHook&)>& body)
{
    pid_t child = ::fork();
    if (child == 0) {
        body([&step](std::string_view at) {
            if (at == step)
                ::kill(::getpid(), SIGKILL);
        });
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class InstallUpdate : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qv-install-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        use_folder(m_root);
        ::umask(022);
    }
    void TearDown() override { fs::remove_all(m_root); }

    void use_folder(const fs::path& folder)
    {
        m_install = folder / "Quorvale Launcher";
        m_staging = folder / "Quorvale Launcher.staging";
    }

    // As the page does: the new archive is downloaded into the staging folder.
    std::string download(const std::string& archive)
    {
        fs::create_directories(m_staging);
        fs::copy_file(fixture(archive), m_staging / archive, fs::copy_options::overwrite_existing);
        return (m_staging / archive).string();
    }

    std::string kept(const std::string& archive) const { return (m_install / archive).string(); }

    qv::InstallArgs args(const std::string& archive, const std::string& base, const std::string& manifest,
                         qv::InstallStepHook on_step = {})
    {
        return {download(archive), base, m_install.string(), m_staging.string(), manifest, std::move(on_step)};
    }

    qv::CommandResult install(const std::string& archive, const std::string& base, const std::string& manifest)
    {
        RecordingSink sink;
        return qv::install_update(args(archive, base, manifest), sink);
    }

    qv::CommandResult recover(qv::InstallStepHook on_step = {})
    {
        return qv::recover_update({m_install.string(), m_staging.string(), std::move(on_step)});
    }

    // Release A installed by the same command, with the first file the player damaged:
    // its size the same, its bytes not.
    void install_a()
    {
        auto installed = install(archive_a, "", manifest_a);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(*installed, (Json{{"written", 7}, {"unchanged", 0}, {"removed", 0}}));
        ASSERT_EQ(snapshot(m_install), tree_a());
        ASSERT_FALSE(fs::exists(m_staging));
        fs::path damaged = m_install / "data/damaged.bin";
        std::string bytes = slurp(damaged);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
        put(damaged, bytes);
        m_damaged_a = snapshot(m_install);
    }

    fs::path m_root;
    fs::path m_install;
    fs::path m_staging;
    Tree m_damaged_a;
};

TEST_F(InstallUpdate, WritesOnlyWhatChangedAndSaysEachStep)
{
    install_a();
    struct stat kept_before {};
    ASSERT_EQ(::stat((m_install / "data/same.bin").c_str(), &kept_before), 0);

    FILE* log_file = std::tmpfile();
    qv::log::set_sinks({::fileno(log_file)});
    std::vector<std::string> steps;
    RecordingSink sink;
    auto a = args(archive_b, kept(archive_a), manifest_b, [&](std::string_view step) { steps.emplace_back(step); });
    auto result = qv::install_update(a, sink);
    qv::log::set_sinks({STDERR_FILENO});

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"written", 5}, {"unchanged", 2}, {"removed", 4}}));
    EXPECT_EQ(steps, install_steps());
    EXPECT_EQ(snapshot(m_install), tree_b());
    EXPECT_FALSE(fs::exists(m_staging));
    // The file left as it was is the very file it was; the damaged one was replaced.
    struct stat kept_after {};
    ASSERT_EQ(::stat((m_install / "data/same.bin").c_str(), &kept_after), 0);
    EXPECT_EQ(kept_after.st_ino, kept_before.st_ino);
    EXPECT_EQ(fs::status(m_install / "bin/run.sh").permissions() & fs::perms::all, fs::perms(0755));

    ASSERT_GE(sink.events.size(), 2u);
    EXPECT_EQ(sink.events.back(), (std::pair<std::string, Json>{"UNZIP_DONE", Json{{"appPath", a.path}}}));
    double previous = 0;
    for (std::size_t i = 0; i + 1 < sink.events.size(); ++i) {
        ASSERT_EQ(sink.events[i].first, "UNZIP_PROGRESS");
        double progress = sink.events[i].second.at("progress").get<double>();
        EXPECT_GE(progress, previous);
        previous = progress;
    }
    EXPECT_EQ(previous, 1.0);

    std::vector<std::string> records;
    std::rewind(log_file);
    char line[4096];
    while (std::fgets(line, sizeof line, log_file)) {
        std::string text(line);
        text.pop_back();
        records.push_back(text.substr(text.find("][", text.find("][") + 2) + 1));
    }
    std::fclose(log_file);
    auto logged = [&](const std::string& record) {
        return std::find(records.begin(), records.end(), record) != records.end();
    };
    EXPECT_TRUE(logged("[INFO][qv::install] Earlier update in " + m_staging.string() + ": none"));
    EXPECT_TRUE(
        logged("[DEBUG][qv::install] Plan for " + m_install.string() + ": 5 to write, 2 unchanged, 4 to remove"));
    EXPECT_TRUE(logged("[TRACE][qv::install] Extracting data/damaged.bin to " +
                       (m_staging / "files/data/damaged.bin").string()));
    EXPECT_FALSE(logged("[TRACE][qv::install] Extracting data/same.bin to " +
                        (m_staging / "files/data/same.bin").string()));
    EXPECT_TRUE(logged("[INFO][qv::install] Installed " + a.path + " in " + m_install.string() +
                       ": 5 written, 2 unchanged, 4 removed"));
}

class InstallKilled : public InstallUpdate, public testing::WithParamInterface<std::string> {};

// kill -9 at each step, then the next start: one release whole, and the update goes on
// from there.
TEST_P(InstallKilled, LeavesOneReleaseWholeOnceRecovered)
{
    const std::string& step = GetParam();
    install_a();
    ASSERT_TRUE(killed_at(step, [&](const qv::InstallStepHook& hook) {
        RecordingSink sink;
        (void)qv::install_update(args(archive_b, kept(archive_a), manifest_b, hook), sink);
    }));

    // version.json names the old release until the last rename, which puts the new one's
    // in place; the one before it took the old one away.
    auto steps = install_steps();
    auto at = std::find(steps.begin(), steps.end(), step) - steps.begin();
    auto last_rename = std::find(steps.begin(), steps.end(), "swap:" + std::to_string(renames_a_to_b)) - steps.begin();
    if (at < last_rename - 1)
        EXPECT_EQ(slurp(m_install / "version.json"), manifest_a);
    else if (at == last_rename - 1)
        EXPECT_FALSE(fs::exists(m_install / "version.json"));
    else
        EXPECT_EQ(slurp(m_install / "version.json"), manifest_b);

    // Before the journal is ready nothing has moved: the staging goes.
    bool old_release = step == "staged";
    auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (Json{{"state", old_release ? "discarded" : "finished"}}));
    EXPECT_EQ(snapshot(m_install), old_release ? m_damaged_a : tree_b());
    EXPECT_FALSE(fs::exists(m_staging));

    auto again = install(archive_b, kept(old_release ? archive_a : archive_b), manifest_b);
    ASSERT_TRUE(again) << again.error();
    Json counts = old_release ? Json{{"written", 5}, {"unchanged", 2}, {"removed", 4}}
                              : Json{{"written", 0}, {"unchanged", 7}, {"removed", 0}};
    EXPECT_EQ(*again, counts);
    EXPECT_EQ(snapshot(m_install), tree_b());
}

INSTANTIATE_TEST_SUITE_P(Steps, InstallKilled, testing::ValuesIn(install_steps()),
                         qv::test::named_by([](const std::string& step) { return step; }));

class InstallRecoveryKilled : public InstallUpdate, public testing::WithParamInterface<std::string> {};

// The recovery itself killed: the one after it still finishes.
TEST_P(InstallRecoveryKilled, IsFinishedByTheNextOne)
{
    install_a();
    ASSERT_TRUE(killed_at("swap:7", [&](const qv::InstallStepHook& hook) {
        RecordingSink sink;
        (void)qv::install_update(args(archive_b, kept(archive_a), manifest_b, hook), sink);
    }));
    ASSERT_TRUE(killed_at(GetParam(), [&](const qv::InstallStepHook& hook) { (void)recover(hook); }));
    auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (Json{{"state", "finished"}}));
    EXPECT_EQ(snapshot(m_install), tree_b());
    EXPECT_FALSE(fs::exists(m_staging));
}

// Seven renames were left after the seventh of fourteen.
INSTANTIATE_TEST_SUITE_P(Steps, InstallRecoveryKilled, testing::Values("swap:1", "swap:7", "swapped", "done"),
                         qv::test::named_by([](const std::string& step) { return step; }));

// A file bound onto itself is a mount point: renaming it fails with EBUSY, as a file
// another program holds fails on Windows. Needs root, as the full disk does.
class BusyFile {
public:
    explicit BusyFile(const fs::path& path) : m_path(path)
    {
        m_mounted = ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BusyFile() { release(); }
    BusyFile(const BusyFile&) = delete;
    BusyFile& operator=(const BusyFile&) = delete;
    bool mounted() const { return m_mounted; }
    void release()
    {
        if (m_mounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
        m_mounted = false;
    }

private:
    fs::path m_path;
    bool m_mounted = false;
};

TEST_F(InstallUpdate, AFileInUseRollsTheSwapBackUntilAStartCanFinishIt)
{
    install_a();
    // version.json moves last: every other path has moved when it fails.
    BusyFile busy(m_install / "version.json");
    if (!busy.mounted())
        GTEST_SKIP() << "cannot bind-mount a file here: run as root to test a file in use";

    auto result = install(archive_b, kept(archive_a), manifest_b);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), in_use_text);
    EXPECT_EQ(snapshot(m_install), m_damaged_a);
    EXPECT_NE(slurp(m_staging / "journal.json").find(R"("state":"ready")"), std::string::npos);

    // Starts while it is still in use run the old release, also after one killed on its
    // way back.
    auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (Json{{"state", "rolled-back"}, {"reason", in_use_text}}));
    EXPECT_EQ(snapshot(m_install), m_damaged_a);
    ASSERT_TRUE(killed_at("undo:3", [&](const qv::InstallStepHook& hook) { (void)recover(hook); }));
    recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (Json{{"state", "rolled-back"}, {"reason", in_use_text}}));
    EXPECT_EQ(snapshot(m_install), m_damaged_a);

    busy.release();
    recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (Json{{"state", "finished"}}));
    EXPECT_EQ(snapshot(m_install), tree_b());
    EXPECT_FALSE(fs::exists(m_staging));
}

TEST_F(InstallUpdate, AFullDiskWhileStagingLeavesTheInstalledReleaseAsItWas)
{
    qv::test::SmallTmpfs disk("6m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not();
    use_folder(disk.path());
    install_a();
    auto result = install(archive_big, kept(archive_a), manifest_b);
    ASSERT_FALSE(result);
    // Refused before anything is unpacked, with the figures the page shows: at least the
    // changed files, more than the disk had.
    std::smatch figures;
    ASSERT_TRUE(std::regex_match(result.error(), figures,
                                 std::regex("Not enough disk space: (\\d+) bytes needed, (\\d+) bytes free")))
        << result.error();
    auto archive = qv::zip::Archive::open(*qv::zip::FileSource::open(fixture(archive_big)));
    ASSERT_TRUE(archive);
    std::uint64_t big = 0;
    for (const auto& e : archive->entries())
        big = std::max(big, e.uncompressed_size);
    EXPECT_GE(std::stoull(figures[1]), big);
    EXPECT_LT(std::stoull(figures[2]), std::stoull(figures[1]));
    EXPECT_LE(std::stoull(figures[2]), fs::space(disk.path()).available);
    EXPECT_EQ(snapshot(m_install), m_damaged_a);
    EXPECT_FALSE(fs::exists(m_staging));
}

TEST_F(InstallUpdate, ADamagedEntryLeavesTheInstalledReleaseAsItWas)
{
    install_a();
    // The changed readme is stored: one byte of it changed fails its CRC-32.
    std::string bytes = slurp(fixture(archive_b));
    auto at = bytes.find("Release B readme");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'r';
    put(m_root / archive_b, bytes);
    fs::create_directories(m_staging);
    fs::copy_file(m_root / archive_b, m_staging / archive_b);
    RecordingSink sink;
    auto result = qv::install_update({(m_staging / archive_b).string(), kept(archive_a), m_install.string(),
                                      m_staging.string(), manifest_b, {}},
                                     sink);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to extract 'readme.txt': Invalid checksum");
    EXPECT_EQ(snapshot(m_install), m_damaged_a);
    EXPECT_FALSE(fs::exists(m_staging));
}

struct NoBase {
    std::string name;
    std::string base; // below the install folder; "" for none
};

class InstallWithoutABase : public InstallUpdate, public testing::WithParamInterface<NoBase> {};

// The old wipe, staged: what the new release does not hold goes, the player's files too.
// A plain file that holds the new entry's bytes already (by its CRC-32) stays as it is.
TEST_P(InstallWithoutABase, EverythingTheReleaseLacksGoes)
{
    install_a();
    put(m_install / "extra.txt", "mine");
    put(m_install / "extra_dir/x.txt", "mine too");
    put(m_install / "data/extra.bin", "and this");
    put(m_root / "outside.txt", "outside");
    fs::create_symlink(m_root / "outside.txt", m_install / "link-out");
    std::string base = GetParam().base.empty() ? "" : kept(GetParam().base);

    auto result = install(archive_b, base, manifest_b);
    ASSERT_TRUE(result) << result.error();
    // type.dat, extra.bin, old/, gone-too.txt, the old archive, extra.txt, extra_dir/, link-out.
    EXPECT_EQ(*result, (Json{{"written", 6}, {"unchanged", 1}, {"removed", 8}}));
    EXPECT_EQ(snapshot(m_install), tree_b());
    EXPECT_EQ(slurp(m_root / "outside.txt"), "outside");
}

INSTANTIATE_TEST_SUITE_P(Table, InstallWithoutABase,
                         testing::Values(NoBase{"None", ""}, NoBase{"NotAnArchive", "version.json"}),
                         qv::test::named_by([](const NoBase& row) { return row.name; }));

struct PlantedLink {
    std::string name;
    std::string in_the_way; // below the install folder
    std::string outside;    // what it names, below a folder beside it
};

class InstallPlantedLinks : public InstallUpdate, public testing::WithParamInterface<PlantedLink> {
protected:
    void TearDown() override
    {
        qv::os::beneath::force_walk(false);
        InstallUpdate::TearDown();
    }
};

// A link where a staged file or a folder of one goes, or where a file is left as it was:
// the link goes, what it names is neither written nor moved.
TEST_P(InstallPlantedLinks, AreReplacedNeverFollowed)
{
    const PlantedLink& row = GetParam();
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walk" : "kernel");
        qv::os::beneath::force_walk(walk);
        fs::path case_root = m_root / (walk ? "walk" : "kernel");
        use_folder(case_root);
        fs::path outside = case_root / "outside";
        install_a();
        fs::create_directories(outside);
        fs::copy(m_install / "data", outside / "data", fs::copy_options::recursive);
        fs::copy_file(m_install / "data/same.bin", outside / "same.bin");
        put(outside / "file.txt", "outside");
        fs::create_directories(outside / "dir/deep");
        Tree before = snapshot(outside);
        fs::remove_all(m_install / row.in_the_way);
        fs::create_symlink(outside / row.outside, m_install / row.in_the_way);

        auto result = install(archive_b, kept(archive_a), manifest_b);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(snapshot(outside), before);
        EXPECT_EQ(snapshot(m_install), tree_b());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InstallPlantedLinks, testing::Values(
    PlantedLink{"ChangedFile", "readme.txt", "file.txt"},
    // The same bytes, through a link: not the installed file.
    PlantedLink{"UnchangedFile", "data/same.bin", "same.bin"},
    PlantedLink{"NewFolder", "new", "dir"},
    // A folder whose old files are removed and whose new ones are staged.
    PlantedLink{"FolderOfOldFiles", "data", "data"}),
    qv::test::named_by([](const PlantedLink& row) { return row.name; }));

struct Leftover {
    std::string name;
    std::function<void(const fs::path& staging)> make; // none: no staging folder
    std::string state;
};

class InstallLeftovers : public InstallUpdate, public testing::WithParamInterface<Leftover> {};

TEST_P(InstallLeftovers, LeaveTheInstalledReleaseAlone)
{
    install_a();
    if (GetParam().make)
        GetParam().make(m_staging);
    auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (Json{{"state", GetParam().state}}));
    EXPECT_EQ(snapshot(m_install), m_damaged_a);
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_staging)));
}

INSTANTIATE_TEST_SUITE_P(Table, InstallLeftovers, testing::Values(
    Leftover{"NoStagingFolder", {}, "none"},
    Leftover{"NoJournal", [](const fs::path& s) { put(s / "files/readme.txt", "half"); }, "discarded"},
    Leftover{"UnknownState", [](const fs::path& s) {
        put(s / "journal.json",
            R"({"state":"later","remove":[],"replace":["readme.txt"],"folders":[],"new_folders":[]})");
        put(s / "files/readme.txt", "other");
    }, "discarded"},
    Leftover{"PathLeadingOut", [](const fs::path& s) {
        put(s / "journal.json", R"({"state":"ready","remove":["../x"],"replace":[],"folders":[],"new_folders":[]})");
    }, "discarded"},
    Leftover{"NotAFolder", [](const fs::path& s) { put(s, "a file"); }, "discarded"}),
    qv::test::named_by([](const Leftover& row) { return row.name; }));

struct Tampered {
    std::string name;
    std::string entry; // in the staging folder
    bool link;         // a link to a copy outside; else a folder in its place
    std::string reason_file; // what the reason names, below the staging folder or the install folder
};

class InstallStuck : public InstallUpdate, public testing::WithParamInterface<Tampered> {};

// A journal that says ready, whose own entries are not what the swap writes: neither way
// can be gone, nothing has moved. The folder is set aside, never entered through a link,
// goes at the next recovery, and the update then installs.
TEST_P(InstallStuck, IsSetAsideWithTheOldReleaseWhole)
{
    const Tampered& row = GetParam();
    install_a();
    ASSERT_TRUE(killed_at("ready", [&](const qv::InstallStepHook& hook) {
        RecordingSink sink;
        (void)qv::install_update(args(archive_b, kept(archive_a), manifest_b, hook), sink);
    }));
    fs::path entry = m_staging / row.entry;
    fs::path outside = m_root / "outside";
    fs::create_directories(outside);
    if (fs::is_regular_file(entry))
        fs::copy_file(entry, outside / row.entry);
    else
        fs::create_directories(outside / row.entry);
    fs::remove_all(entry);
    if (row.link)
        fs::create_symlink(outside / row.entry, entry);
    else
        fs::create_directories(entry / "inside");
    Tree outside_before = snapshot(outside);

    auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error();
    fs::path named = row.reason_file.starts_with("staging/") ? m_staging / row.reason_file.substr(8)
                                                              : m_install / row.reason_file;
    std::string reason = row.entry == "journal.json" ? "Failed to read the file '" : "Failed to replace the file '";
    EXPECT_EQ(*recovered, (Json{{"state", "set-aside"}, {"reason", reason + named.string() + "'"}}));
    EXPECT_EQ(snapshot(m_install), m_damaged_a);
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_staging)));
    fs::path aside = m_root / "Quorvale Launcher.staging.aside";
    EXPECT_EQ(fs::is_symlink(aside / row.entry), row.link);
    EXPECT_EQ(snapshot(outside), outside_before);

    recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (Json{{"state", "none"}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
    EXPECT_EQ(snapshot(outside), outside_before);
    auto again = install(archive_b, kept(archive_a), manifest_b);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(snapshot(m_install), tree_b());
}

// The first path the swap moves out of the way, into the backup folder, is data/type.dat.
INSTANTIATE_TEST_SUITE_P(Table, InstallStuck, testing::Values(
    Tampered{"JournalLink", "journal.json", true, "staging/journal.json"},
    Tampered{"JournalFolder", "journal.json", false, "staging/journal.json"},
    Tampered{"BackupLink", "backup", true, "data/type.dat"}),
    qv::test::named_by([](const Tampered& row) { return row.name; }));

// The disk fills between the ready journal and the swapping one: the swap cannot be
// recorded, the old release is untouched, and the staging is set aside for the disk to
// be had again.
TEST_F(InstallUpdate, AFullDiskWhileTheSwapIsRecordedIsSetAside)
{
    qv::test::SmallTmpfs disk("8m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not();
    use_folder(disk.path());
    install_a();
    fs::path filler = disk.path() / "filler";
    auto fill = [&](std::string_view step) {
        if (step != "ready")
            return;
        std::ofstream out(filler, std::ios::binary);
        std::string block(64 * 1024, '\0');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
            out.flush();
    };
    RecordingSink sink;
    auto result = qv::install_update(args(archive_b, kept(archive_a), manifest_b, fill), sink);
    ASSERT_FALSE(result);
    // The page reads this text as a full disk.
    EXPECT_EQ(result.error(), "Failed to write the file '" + (m_staging / "journal.json").string() + "'");
    EXPECT_EQ(snapshot(m_install), m_damaged_a);
    EXPECT_FALSE(fs::exists(m_staging));
    EXPECT_TRUE(fs::exists(disk.path() / "Quorvale Launcher.staging.aside/journal.json"));

    fs::remove(filler);
    auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (Json{{"state", "none"}}));
    EXPECT_FALSE(fs::exists(disk.path() / "Quorvale Launcher.staging.aside"));
    auto again = install(archive_b, kept(archive_a), manifest_b);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(snapshot(m_install), tree_b());
}

// The archive is kept beside version.json and staged beside the swap's own entries.
TEST_F(InstallUpdate, AnArchiveNamedLikeTheInstallsOwnFilesIsRefused)
{
    install_a();
    for (std::string name : {"version.json", "Version.JSON", "files", "backup", "journal.json", "journal.json.new"}) {
        SCOPED_TRACE(name);
        fs::create_directories(m_staging);
        fs::copy_file(fixture(archive_b), m_staging / name, fs::copy_options::overwrite_existing);
        RecordingSink sink;
        std::string path = (m_staging / name).string();
        auto result = qv::install_update({path, kept(archive_a), m_install.string(), m_staging.string(), manifest_b, {}},
                                         sink);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Failed to open the archive file '" + path + "'");
        EXPECT_EQ(snapshot(m_install), m_damaged_a);
        fs::remove_all(m_staging);
    }
}

} // namespace
