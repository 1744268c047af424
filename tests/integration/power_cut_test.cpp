// The staged install on loop-mounted ext4 and XFS images, the power cut at every step.
//
// The image's loop device does direct I/O, so the backing file holds exactly what the file
// system has sent to the device; what it still keeps in memory (dirty pages of the files,
// metadata not yet committed) is not there. The install runs in a child that is killed
// with SIGKILL at its step; the backing file is copied at once, while the file system is
// still mounted and nothing else writes to it (no lazy initialisation, ext4's commit
// timer pushed out), which is what the disk would hold had the power gone then. The copy
// is then mounted (its journal replayed), the start's recovery run on it, and the install
// folder read: the game is the old or the new release, whole, and the archive kept beside
// it is that release's own, byte for byte.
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
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/install_update.hpp"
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

class PowerCut : public testing::TestWithParam<FileSystem> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        if (!found("losetup") || !found(GetParam().make.substr(0, GetParam().make.find(' '))))
            GTEST_SKIP() << "losetup or " << GetParam().make.substr(0, GetParam().make.find(' ')) << " is missing";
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

    qv::CommandResult install(const std::string& archive, const std::string& base, const std::string& manifest,
                              qv::InstallStepHook on_step)
    {
        // As a download leaves it: written, not flushed.
        fs::create_directories(staging_dir());
        fs::copy_file(fixture(archive), staging_dir() / archive, fs::copy_options::overwrite_existing);
        Sink sink;
        return qv::install_update({(staging_dir() / archive).string(), base, install_dir().string(),
                                   staging_dir().string(), manifest, std::move(on_step)},
                                  sink);
    }

    struct Sink : qv::EventSink {
        bool emit(std::string_view, const Json&) override { return true; }
    };

    fs::path m_root;
};

TEST_P(PowerCut, KeepsOneWholeReleaseAndItsOwnArchive)
{
    const FileSystem& system = GetParam();
    // Release A installed, and all of it on the disk.
    ASSERT_TRUE(run("truncate -s " + system.size + " " + quoted(image("base.img").string())));
    ASSERT_TRUE(run(system.make + " " + quoted(image("base.img").string())));
    {
        Mounted base(image("base.img"), mount_point(), system.type, system.work_options, false);
        ASSERT_TRUE(base.mounted()) << base.why();
        auto installed = install(archive_a, "", manifest_a, {});
        ASSERT_TRUE(installed) << installed.error();
    }

    std::map<std::string, std::string> seen; // cut point: the release found after the restart
    for (const auto& step : cut_points()) {
        SCOPED_TRACE("power cut at " + step);
        ASSERT_TRUE(run("cp --sparse=always " + quoted(image("base.img").string()) + " "
                        + quoted(image("work.img").string())));
        {
            Mounted work(image("work.img"), mount_point(), system.type, system.work_options, true);
            ASSERT_TRUE(work.mounted()) << work.why();
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto installed = install(archive_b, (install_dir() / archive_a).string(), manifest_b,
                                         [&step](std::string_view at) {
                                             if (at == step)
                                                 ::kill(::getpid(), SIGKILL);
                                         });
                ::kill(::getpid(), installed ? SIGKILL : SIGTERM);
                ::_exit(1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the install failed";
            // The disk as the power cut leaves it, taken while the file system still runs.
            ASSERT_TRUE(run("cp --sparse=always " + quoted(image("work.img").string()) + " "
                            + quoted(image("crash.img").string())));
        }
        fs::remove(image("work.img"));

        Mounted crash(image("crash.img"), mount_point(), system.type, system.crash_options, false);
        ASSERT_TRUE(crash.mounted()) << crash.why();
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
        crash.release();
        fs::remove(image("crash.img"));
    }
    // Before the journal nothing has moved; once the install has answered, B is there.
    EXPECT_EQ(seen["staged"], "A");
    EXPECT_EQ(seen["done"], "B");
    EXPECT_EQ(seen["returned"], "B");
}

INSTANTIATE_TEST_SUITE_P(Images, PowerCut, testing::Values(ext4, xfs),
                         [](const testing::TestParamInfo<FileSystem>& images) { return images.param.type; });

} // namespace
