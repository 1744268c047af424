// The staged install, the downloads before it and the folders made for the page, on
// loop-mounted ext4 and XFS images whose power is cut.
//
// The image's loop device does direct I/O, so the backing file holds exactly what the file
// system has sent to the device; what it still keeps in memory (dirty pages of the files,
// metadata not yet committed) is not there. The work runs in a child that is killed with
// SIGKILL at the moment of the cut; the backing file is copied at once, while the file
// system is still mounted and nothing else writes to it (no lazy initialisation, ext4's
// commit timer pushed out), which is what the disk would hold had the power gone then.
// The copy is then mounted (its journal replayed) and read as the next start would.
//
// Needs root, losetup and mkfs.ext4 (mkfs.xfs for XFS); skips without them.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/delta.hpp"
#include "commands/download.hpp"
#include "commands/install_update.hpp"
#include "facilities/fs_ops.hpp"
#include "support/body_pattern.hpp"
#include "support/http_test_server.hpp"
#include "support/release_fixtures.hpp"

namespace fs = std::filesystem;
using qv::Json;

namespace {

const std::string archive_a = "game-1.0.0.zip";
const std::string archive_b = "game-1.0.1.zip";
const std::string manifest_a = R"({"version":"1.0.0"})";
const std::string manifest_b = R"({"version":"1.0.1"})";
// The renames of the swap from A to B (as in install_update_test).
constexpr int renames_a_to_b = 14;

fs::path fixture(const std::string& name) { return qv::test::release_fixtures() / name; }
const fs::path delta_fixtures = fs::path(QV_BINARY_DIR) / "tests" / "delta-fixtures" / "infozip";

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Runs a shell command line; its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& line)
{
    FILE* pipe = ::popen((line + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    std::array<char, 256> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
    if (::pclose(pipe) != 0)
        return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

bool found(const std::string& program) { return run("command -v " + program).has_value(); }

// An image attached to a loop device and mounted, for the life of the object.
class Mounted {
public:
    Mounted(const fs::path& image, const fs::path& at, const std::string& type, const std::string& options,
            bool direct_io)
        : m_at(at)
    {
        auto device = run(std::string("losetup") + (direct_io ? " --direct-io=on" : "") + " -f --show "
                          + quoted(image.string()));
        if (!device || device->empty())
            return;
        m_device = *device;
        fs::create_directories(at);
        if (::mount(m_device.c_str(), at.c_str(), type.c_str(), 0, options.c_str()) == 0)
            m_mounted = true;
        else
            m_why = "mount " + m_device + ": " + std::strerror(errno);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    ~Mounted() { release(); }

    void release()
    {
        if (std::exchange(m_mounted, false))
            ::umount(m_at.c_str());
        if (!m_device.empty())
            (void)run("losetup -d " + quoted(std::exchange(m_device, {})));
    }

    bool mounted() const { return m_mounted; }
    const std::string& why() const { return m_why; }

private:
    fs::path m_at;
    std::string m_device;
    bool m_mounted = false;
    std::string m_why = "losetup failed";
};

struct FileSystem {
    std::string type;
    std::string make;          // the command line that makes it on the image that follows
    std::string size;          // of the image
    std::string work_options;  // for the mounted file system whose power is cut
    std::string crash_options; // for a copy
};

void PrintTo(const FileSystem& system, std::ostream* out) { *out << system.type; }

const FileSystem ext4{"ext4", "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0", "64M", "commit=600", ""};
// XFS will not mount two file systems with one UUID; the copies all have the image's.
const FileSystem xfs{"xfs", "mkfs.xfs -q -f", "320M", "", "nouuid"};

std::vector<std::string> cut_points()
{
    std::vector<std::string> steps{"staged", "ready"};
    for (int n = 1; n <= renames_a_to_b; ++n)
        steps.push_back("swap:" + std::to_string(n));
    steps.emplace_back("swapped");
    steps.emplace_back("done");
    steps.emplace_back("returned"); // the install has answered
    return steps;
}

struct Sink : qv::EventSink {
    bool emit(std::string_view, const Json&) override { return true; }
};

class PowerCut : public testing::TestWithParam<FileSystem> {
protected:
    void SetUp() override
    {
        std::string make = GetParam().make.substr(0, GetParam().make.find(' '));
        if (::geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        if (!found("losetup") || !found(make))
            GTEST_SKIP() << "losetup or " << make << " is missing";
        std::string pattern = (fs::temp_directory_path() / "qv-power-cut-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        ::umask(022);
    }
    void TearDown() override
    {
        if (!m_root.empty())
            fs::remove_all(m_root);
    }

    fs::path image(const std::string& name) const { return m_root / name; }
    fs::path mount_point() const { return m_root / "mnt"; }
    fs::path install_dir() const { return mount_point() / "Quorvale Launcher"; }
    fs::path staging_dir() const { return mount_point() / "Quorvale Launcher.staging"; }

    // The image every cut starts from: made, `setup` run on it, and all of it on the disk.
    void make_base(const std::function<void()>& setup)
    {
        ASSERT_TRUE(run("truncate -s " + GetParam().size + " " + quoted(image("base.img").string())));
        ASSERT_TRUE(run(GetParam().make + " " + quoted(image("base.img").string())));
        Mounted base(image("base.img"), mount_point(), GetParam().type, GetParam().work_options, false);
        ASSERT_TRUE(base.mounted()) << base.why();
        setup();
    }

    // Runs `work` on a copy of the base image in a child, which is killed when `work`
    // returns true (or earlier, by `work` itself); the disk as the cut left it, mounted,
    // or nothing after a failure.
    std::unique_ptr<Mounted> cut(const std::function<bool()>& work)
    {
        if (!run("cp --sparse=always " + quoted(image("base.img").string()) + " " + quoted(image("work.img").string()))) {
            ADD_FAILURE() << "cannot copy the base image";
            return nullptr;
        }
        {
            Mounted running(image("work.img"), mount_point(), GetParam().type, GetParam().work_options, true);
            if (!running.mounted()) {
                ADD_FAILURE() << running.why();
                return nullptr;
            }
            pid_t child = ::fork();
            if (child == 0) {
                bool done = work();
                ::kill(::getpid(), done ? SIGKILL : SIGTERM);
                ::_exit(1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
                ADD_FAILURE() << "the work failed before the cut";
                return nullptr;
            }
            // Taken while the file system still runs.
            if (!run("cp --sparse=always " + quoted(image("work.img").string()) + " "
                     + quoted(image("crash.img").string()))) {
                ADD_FAILURE() << "cannot copy the image";
                return nullptr;
            }
        }
        fs::remove(image("work.img"));
        auto crash = std::make_unique<Mounted>(image("crash.img"), mount_point(), GetParam().type,
                                               GetParam().crash_options, false);
        if (!crash->mounted()) {
            ADD_FAILURE() << crash->why();
            return nullptr;
        }
        return crash;
    }

    void forget_crash(std::unique_ptr<Mounted> crash)
    {
        crash.reset();
        fs::remove(image("crash.img"));
    }

    qv::CommandResult install(const std::string& archive, const std::string& base, const std::string& manifest,
                              qv::InstallStepHook on_step)
    {
        // As a download that only hinted at writing it leaves it.
        fs::create_directories(staging_dir());
        fs::copy_file(fixture(archive), staging_dir() / archive, fs::copy_options::overwrite_existing);
        Sink sink;
        return qv::install_update({(staging_dir() / archive).string(), base, install_dir().string(),
                                   staging_dir().string(), manifest, std::move(on_step)},
                                  sink);
    }

    fs::path m_root;
};

TEST_P(PowerCut, KeepsOneWholeReleaseAndItsOwnArchive)
{
    make_base([&] {
        auto installed = install(archive_a, "", manifest_a, {});
        ASSERT_TRUE(installed) << installed.error();
    });
    ASSERT_FALSE(HasFatalFailure());

    std::map<std::string, std::string> seen; // cut point: the release found after the restart
    for (const auto& step : cut_points()) {
        SCOPED_TRACE("power cut at " + step);
        auto crash = cut([&] {
            return install(archive_b, (install_dir() / archive_a).string(), manifest_b, [&step](std::string_view at) {
                       if (at == step)
                           ::kill(::getpid(), SIGKILL);
                   }).has_value();
        });
        ASSERT_TRUE(crash);
        // The next start's recovery first.
        auto recovered = qv::recover_update({install_dir().string(), staging_dir().string(), {}});
        ASSERT_TRUE(recovered) << recovered.error();
        std::string version = slurp(install_dir() / "version.json");
        if (version == manifest_b) {
            seen[step] = "B";
            EXPECT_TRUE(slurp(install_dir() / archive_b) == slurp(fixture(archive_b)))
                << "the kept archive is not release B's: " << fs::file_size(install_dir() / archive_b) << " bytes";
            EXPECT_FALSE(fs::exists(install_dir() / archive_a));
            EXPECT_EQ(slurp(install_dir() / "added.txt"), "new in B\n");
        } else {
            ASSERT_EQ(version, manifest_a);
            seen[step] = "A";
            EXPECT_TRUE(slurp(install_dir() / archive_a) == slurp(fixture(archive_a)));
            EXPECT_FALSE(fs::exists(install_dir() / archive_b));
            EXPECT_EQ(slurp(install_dir() / "readme.txt"), "Release A readme\n");
        }
        forget_crash(std::move(crash));
    }
    // Before the journal nothing has moved; once the install has answered, B is there.
    EXPECT_EQ(seen["staged"], "A");
    EXPECT_EQ(seen["done"], "B");
    EXPECT_EQ(seen["returned"], "B");
}

// A download that has answered is on the disk: the install that follows may keep it.
TEST_P(PowerCut, ADownloadThatAnsweredIsOnTheDisk)
{
    const fs::path kept = install_dir() / "a.zip";
    make_base([&] {
        fs::create_directories(install_dir());
        fs::copy_file(delta_fixtures / "a.zip", kept);
        fs::create_directories(staging_dir());
    });
    ASSERT_FALSE(HasFatalFailure());
    constexpr std::uint64_t whole_size = 3'000'000;
    qv::test::HttpTestServer whole;
    qv::test::HttpTestServer ranges({"--root", delta_fixtures.string()}, "http", "range_server.py");
    struct Case {
        std::string name;
        std::function<qv::CommandResult(const fs::path&)> download;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"whole",
         [&](const fs::path& to) {
             Sink sink;
             return qv::download_file({whole.url("/fixed/" + std::to_string(whole_size)), to.string()}, sink);
         },
         qv::test::pattern(0, whole_size)},
        {"rebuilt from the kept archive",
         [&](const fs::path& to) {
             Sink sink;
             return qv::download_update({ranges.url("/files/b.zip"), to.string(), kept.string()}, sink);
         },
         slurp(delta_fixtures / "b.zip")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path to = staging_dir() / "game.zip";
        auto crash = cut([&] {
            auto answer = c.download(to);
            if (!answer)
                std::fprintf(stderr, "%s\n", answer.error().c_str());
            return answer.has_value();
        });
        ASSERT_TRUE(crash);
        EXPECT_TRUE(slurp(to) == c.bytes) << (fs::exists(to) ? std::to_string(fs::file_size(to)) + " bytes" : "no file");
        forget_crash(std::move(crash));
    }
}

// The folders the page asks for above the install folder are there after a cut, the
// missing ones above the facility's own folder too.
TEST_P(PowerCut, FoldersMadeForThePageStay)
{
    make_base([] {});
    ASSERT_FALSE(HasFatalFailure());
    const fs::path root = mount_point() / "home" / "share";
    const std::string below = "Tandrel Studios Inc/Quorvale Launcher.staging";
    auto crash = cut([&] {
        auto made = qv::facilities::create_dir(root, (root / below).string(), qv::facilities::Recursion::Yes);
        if (!made)
            std::fprintf(stderr, "%s\n", made.error().c_str());
        return made.has_value();
    });
    ASSERT_TRUE(crash);
    EXPECT_TRUE(fs::is_directory(root / below));
}

INSTANTIATE_TEST_SUITE_P(Images, PowerCut, testing::Values(ext4, xfs),
                         [](const testing::TestParamInfo<FileSystem>& images) { return images.param.type; });

} // namespace
