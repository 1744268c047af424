#pragma once

// Power cuts on loop-mounted ext4 and XFS images, for the tests of what must survive one.
//
// The image's loop device does direct I/O, so its backing file holds exactly what the file
// system has sent to the device; what the file system still keeps in memory (dirty pages,
// metadata not yet committed) is not there. The work runs in a child killed with SIGKILL
// at the moment of the cut, and the backing file is copied at once, while the file system
// is still mounted and nothing else writes to it (no lazy initialisation; ext4's commit
// timer pushed out, XFS's log worker waits longer than the copy): the copy is what the
// disk would hold had the power gone then. It is then mounted, its journal replayed, and
// read as the next start would read it.
//
// Needs root, losetup and the file system's mkfs; skip_reason() says when one is missing.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

inline std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

// Runs a shell command line; its standard output, or nothing when it failed.
inline std::optional<std::string> run_command(const std::string& line)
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

// An image attached to a loop device and mounted, for the life of the object.
class MountedImage {
public:
    MountedImage(const std::filesystem::path& image, const std::filesystem::path& at, const std::string& type,
                 const std::string& options, bool direct_io)
        : m_at(at)
    {
        auto device = run_command(std::string("losetup") + (direct_io ? " --direct-io=on" : "") + " -f --show "
                                  + shell_quoted(image.string()));
        if (!device || device->empty())
            return;
        m_device = *device;
        std::filesystem::create_directories(at);
        if (::mount(m_device.c_str(), at.c_str(), type.c_str(), 0, options.c_str()) == 0)
            m_mounted = true;
        else
            m_why = "mount " + m_device + ": " + std::strerror(errno);
    }
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;
    ~MountedImage()
    {
        // A program started from the image (a launcher's new build) may still run: then
        // the mount goes once it ends.
        if (m_mounted && ::umount(m_at.c_str()) != 0)
            ::umount2(m_at.c_str(), MNT_DETACH);
        if (!m_device.empty())
            (void)run_command("losetup -d " + shell_quoted(m_device));
    }

    bool mounted() const { return m_mounted; }
    const std::string& why() const { return m_why; }

private:
    std::filesystem::path m_at;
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

inline void PrintTo(const FileSystem& system, std::ostream* out) { *out << system.type; }

inline const FileSystem ext4_image{"ext4", "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0", "64M",
                                   "commit=600", ""};
// XFS will not mount two file systems with one UUID; the copies all have the image's.
inline const FileSystem xfs_image{"xfs", "mkfs.xfs -q -f", "320M", "", "nouuid"};

// The images of one test in a folder of their own, mounted at mount_point() one at a time:
// the base every cut starts from, the running copy, the copy the cut left.
class PowerCutImages {
public:
    explicit PowerCutImages(FileSystem system) : m_system(std::move(system))
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-power-cut-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_root = pattern;
    }
    PowerCutImages(const PowerCutImages&) = delete;
    PowerCutImages& operator=(const PowerCutImages&) = delete;
    ~PowerCutImages()
    {
        m_crash.reset();
        if (!m_root.empty())
            std::filesystem::remove_all(m_root);
    }

    // Why the machine cannot cut power here; empty when it can.
    std::string skip_reason() const
    {
        std::string make = m_system.make.substr(0, m_system.make.find(' '));
        if (::geteuid() != 0)
            return "loop devices need root";
        if (!run_command("command -v losetup") || !run_command("command -v " + make))
            return "losetup or " + make + " is missing";
        return {};
    }

    std::filesystem::path mount_point() const { return m_root / "mnt"; }

    // The base image: made, `setup` run on it mounted, and all of it on the disk.
    testing::AssertionResult make_base(const std::function<void()>& setup)
    {
        if (m_root.empty())
            return testing::AssertionFailure() << "no folder for the images";
        if (!run_command("truncate -s " + m_system.size + " " + image("base.img"))
            || !run_command(m_system.make + " " + image("base.img")))
            return testing::AssertionFailure() << "cannot make the " << m_system.type << " image";
        MountedImage base(m_root / "base.img", mount_point(), m_system.type, m_system.work_options, false);
        if (!base.mounted())
            return testing::AssertionFailure() << base.why();
        setup();
        return testing::AssertionSuccess();
    }

    // Runs `work` in a child on a copy of the base image; the power is cut when `work`
    // returns true, or earlier where `work` kills its process with SIGKILL itself. Then
    // the disk as the cut left it is mounted at mount_point() until the next cut.
    testing::AssertionResult cut(const std::function<bool()>& work)
    {
        m_crash.reset();
        std::filesystem::remove(m_root / "crash.img");
        if (!run_command("cp --sparse=always " + image("base.img") + " " + image("work.img")))
            return testing::AssertionFailure() << "cannot copy the base image";
        {
            MountedImage running(m_root / "work.img", mount_point(), m_system.type, m_system.work_options, true);
            if (!running.mounted())
                return testing::AssertionFailure() << running.why();
            pid_t child = ::fork();
            if (child == 0) {
                // Nothing of the test's may run on in the child: no exception, no destructor.
                bool done = false;
                try {
                    done = work();
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "%s\n", error.what());
                }
                ::kill(::getpid(), done ? SIGKILL : SIGTERM);
                ::_exit(1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
                return testing::AssertionFailure() << "the work failed before the cut";
            // Taken while the file system still runs.
            if (!run_command("cp --sparse=always " + image("work.img") + " " + image("crash.img")))
                return testing::AssertionFailure() << "cannot copy the image";
        }
        std::filesystem::remove(m_root / "work.img");
        m_crash = std::make_unique<MountedImage>(m_root / "crash.img", mount_point(), m_system.type,
                                                 m_system.crash_options, false);
        if (!m_crash->mounted())
            return testing::AssertionFailure() << m_crash->why();
        return testing::AssertionSuccess();
    }

private:
    std::string image(const std::string& name) const { return shell_quoted((m_root / name).string()); }

    FileSystem m_system;
    std::filesystem::path m_root;
    std::unique_ptr<MountedImage> m_crash;
};

} // namespace qv::test
