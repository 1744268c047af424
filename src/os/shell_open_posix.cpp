#include "os/shell_open.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::os {
namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

bool is_executable_file(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void new_session(gpointer) { ::setsid(); }

// Starts the program without arguments, in its own folder: games read their data by
// paths relative to it. GLib changes folder in the child only, and forks twice (the
// intermediate child exits at once and is reaped), so the program is nobody's zombie and
// outlives us; a failed chdir or exec comes back through its pipe. Standard input is
// /dev/null by default.
std::expected<void, std::string> start_program(const std::string& path)
{
    // Made absolute first: a relative path would be read again from the new folder.
    std::error_code ec;
    std::filesystem::path program = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec)
        return std::unexpected("cannot find the current folder: " + ec.message());
    std::string argv0 = program.string();
    std::string folder = program.parent_path().string();
    char* argv[] = {argv0.data(), nullptr};
    GError* raw = nullptr;
    gboolean ok = g_spawn_async(folder.c_str(), argv, nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                new_session, nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok)
        return std::unexpected(std::string(error ? error->message : "the program did not start"));
    return {};
}

// A path (relative to the current folder) or a URI, to the desktop's default handler.
std::expected<void, std::string> launch_default(const std::string& path)
{
    std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_commandline_arg(path.c_str()));
    std::unique_ptr<char, GFree> uri(g_file_get_uri(file.get()));
    GError* raw = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok)
        return std::unexpected(std::string(error ? error->message : "no default handler"));
    return {};
}

} // namespace

std::expected<void, std::string> shell_open(const std::string& path)
{
    std::string cause;
    if (is_executable_file(path)) {
        auto started = start_program(path);
        if (started)
            return started;
        cause = started.error() + "; ";
    }
    auto launched = launch_default(path);
    if (!launched)
        return std::unexpected(cause + launched.error());
    return launched;
}

} // namespace qv::os
