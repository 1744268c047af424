#include "self_update/installer.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.hpp"
#include "os/file.hpp"
#include "os/posix/fd.hpp"

namespace qv::self_update {
namespace {

constexpr std::string_view target = "qv::update";

std::string cause() { return std::strerror(errno); }

// What mkostemp puts in place of "XXXXXX".
constexpr std::string_view temp_suffix = "XXXXXX";

std::string temp_prefix(const std::filesystem::path& program) { return "." + program.filename().string() + ".update-"; }

bool is_temp_name(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix) || name.size() != prefix.size() + temp_suffix.size())
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// A file that is removed when the object goes, unless kept.
class TempFile {
public:
    explicit TempFile(std::string path) : m_path(std::move(path)) {}
    ~TempFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return m_path; }
    void keep() { m_path.clear(); }

private:
    std::string m_path;
};

bool copy_file_to(const std::filesystem::path& from, const os::Handle& to)
{
    auto in = os::open_file(from);
    if (!in)
        return false;
    std::byte buffer[65536];
    for (;;) {
        auto n = os::read_some(in->get(), buffer);
        if (!n)
            return false;
        if (*n == 0)
            return true;
        if (!os::write_all(to.get(), std::span(buffer, *n)))
            return false;
    }
}

// Starts a program once this process has ended. A detached grandchild waits on a pipe
// whose only writer is this process: the end of the pipe means this process is gone (and
// with it the single-instance lock and socket), a byte means "never mind". So the new
// program always starts as the one instance, however this process ends.
class DeferredStart {
public:
    static std::expected<DeferredStart, std::string> arm(const std::filesystem::path& program);

    DeferredStart(DeferredStart&&) = default;
    ~DeferredStart()
    {
        if (m_writer.is_open())
            [[maybe_unused]] auto written = os::write_all(m_writer.get(), "x");
    }

    // The writer stays open for the rest of the process's life.
    void commit() { m_writer.release(); }

private:
    explicit DeferredStart(os::Handle writer) : m_writer(std::move(writer)) {}
    os::Handle m_writer;
};

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void wait_and_exec(int reader, char* const argv[])
{
    ::setsid();
    // Copies of this process's descriptors (the lock, the listening socket) must not
    // outlive it in the waiting child; the pipe is kept.
    if (reader > 3)
        ::close_range(3, static_cast<unsigned>(reader) - 1, 0);
    ::close_range(static_cast<unsigned>(reader) + 1, ~0U, 0);
    char byte = 0;
    ssize_t n = 0;
    do
        n = ::read(reader, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 0)
        ::_exit(0);
    ::close(reader);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv);
    ::_exit(127);
}

std::expected<DeferredStart, std::string> DeferredStart::arm(const std::filesystem::path& program)
{
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected("cannot create a pipe: " + cause());
    os::Handle reader(fds[0]);
    os::Handle writer(fds[1]);
    pid_t child = ::fork();
    if (child < 0)
        return std::unexpected("cannot fork: " + cause());
    if (child == 0) {
        // The intermediate child ends at once, so the waiting grandchild is nobody's zombie.
        ::close(fds[1]);
        pid_t grandchild = ::fork();
        if (grandchild == 0)
            wait_and_exec(fds[0], argv);
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(std::string("cannot fork the waiting child"));
    return DeferredStart(std::move(writer));
}

mode_t executable_mode(mode_t old_mode)
{
    mode_t mode = old_mode & 0777;
    // Execute permission for whoever may read it, and always for the owner.
    return mode | S_IXUSR | ((mode & (S_IRGRP | S_IROTH)) >> 2);
}

} // namespace

std::string_view update_target() { return "linux"; }

std::string_view update_arch()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#else
#error "unknown processor architecture"
#endif
}

std::expected<std::filesystem::path, std::string> running_program()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected("cannot find the running program: " + error.message());
    if (path.string().ends_with(" (deleted)"))
        return std::unexpected("the running program's file has been removed: " + path.string());
    return path;
}

// The program is replaced in place; the unpack folder goes when the update step ends.
bool installer_leaves_folders() { return false; }

// The program is in place before run_installer answers.
bool installer_finishes_after_exit() { return false; }

std::expected<InstallerOutcome, std::string> run_installer(const InstallerInput& input)
{
    const auto name = input.program.filename();
    auto found = std::find_if(input.files.begin(), input.files.end(),
                              [&](const std::filesystem::path& file) { return file.filename() == name; });
    if (found == input.files.end())
        return InstallerOutcome::NothingToInstall;

    const std::string program = input.program.string();
    auto failed = [&](const std::string& why) -> std::expected<InstallerOutcome, std::string> {
        return std::unexpected("cannot replace " + program + ": " + why);
    };
    struct stat old {};
    if (::stat(program.c_str(), &old) != 0)
        return failed(cause());

    // The new program is written beside the old one, so the rename below is atomic.
    std::string temp_name = (input.program.parent_path() / (temp_prefix(input.program) + std::string(temp_suffix))).string();
    os::Handle out(::mkostemp(temp_name.data(), O_CLOEXEC));
    if (!out.is_open())
        return failed(cause());
    TempFile temp(temp_name);
    if (!copy_file_to(*found, out) || ::fchmod(os::posix::fd(out), executable_mode(old.st_mode)) != 0
        || !os::sync(out.get()) || out.close())
        return failed(cause());

    auto start = DeferredStart::arm(input.program);
    if (!start) {
        log::error(target, "cannot start the new program: " + start.error());
        return std::unexpected(std::string("installer failed to start"));
    }
    if (::rename(temp.path().c_str(), program.c_str()) != 0)
        return failed(cause()); // the waiting child is told to end
    temp.keep();
    start->commit();
    // The rename reaches the disk with the folder's entry; until then a power cut brings
    // the old program back, which still runs, so a failure here fails nothing.
    if (auto synced = os::sync_folder(input.program.parent_path()); !synced)
        log::warn(target, "cannot flush the folder of " + program + ": " + synced.error().message());
    log::info(target, "replaced " + program + "; it starts again when this process has ended");
    return InstallerOutcome::Started;
}

void remove_leftover_copies(const std::filesystem::path& program)
{
    const std::string prefix = temp_prefix(program);
    const std::filesystem::path folder = program.parent_path();
    std::error_code ec;
    std::vector<std::string> found;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (std::string name = it->path().filename().string(); is_temp_name(name, prefix))
            found.push_back(std::move(name));
    if (ec) {
        log::warn(target, "cannot look for leftover copies beside " + program.string() + ": " + ec.message());
        return;
    }
    os::Handle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open())
        return;
    int dir_fd = os::posix::fd(dir);
    bool removed_any = false;
    for (const auto& name : found) {
        // Only a file of ours: a link or another user's file of that name is not ours to judge.
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_uid != ::geteuid())
            continue;
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
            log::warn(target, "cannot remove the leftover copy " + (folder / name).string() + ": " + cause());
            continue;
        }
        log::info(target, "removed the leftover copy " + (folder / name).string());
        removed_any = true;
    }
    if (!removed_any)
        return;
    if (auto synced = os::sync(dir.get()); !synced)
        log::warn(target, "cannot flush the folder " + folder.string() + ": " + synced.error().message());
}

} // namespace qv::self_update
