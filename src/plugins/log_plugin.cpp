#include "plugins/log_plugin.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <glib.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log_sinks.hpp"
#include "shell/platform_dirs.hpp"

namespace qv {
namespace {

std::string errno_text(const std::string& what, const std::string& path)
{
    return what + " '" + path + "': " + std::strerror(errno);
}

std::optional<log::Level> level_from(const Json& value)
{
    if (value.is_number_integer()) {
        auto n = value.get<int>();
        if (n >= 1 && n <= 5)
            return static_cast<log::Level>(n);
        return std::nullopt;
    }
    if (!value.is_string())
        return std::nullopt;
    auto text = value.get<std::string>();
    for (int n = 1; n <= 5; ++n) {
        auto level = static_cast<log::Level>(n);
        if (g_ascii_strcasecmp(text.c_str(), std::string(log::level_name(level)).c_str()) == 0)
            return level;
    }
    return std::nullopt;
}

// Records that GLib, GTK and the web view write go through the same facade.
GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer)
{
    if (g_log_writer_default_would_drop(flags, nullptr))
        return G_LOG_WRITER_HANDLED;
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value)
            domain = static_cast<const char*>(fields[i].value);
        else if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].value)
            message = static_cast<const char*>(fields[i].value);
    }
    log::Level level = log::Level::Debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        level = log::Level::Error;
    else if (flags & G_LOG_LEVEL_WARNING)
        level = log::Level::Warn;
    else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        level = log::Level::Info;
    log::write(level, domain, message);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

std::expected<int, std::string> open_log_file(const std::string& folder, const std::string& file_name,
                                              std::uint64_t max_size)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return std::unexpected("cannot create the log folder '" + folder + "': " + ec.message());
    std::string path = folder + "/" + file_name;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (static_cast<std::uint64_t>(info.st_size) > max_size && ::unlink(path.c_str()) != 0)
            return std::unexpected(errno_text("cannot delete the over-size log file", path));
    } else if (errno != ENOENT) {
        return std::unexpected(errno_text("cannot examine the log file", path));
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(errno_text("cannot open the log file", path));
    return fd;
}

LogPlugin::~LogPlugin()
{
    if (m_fd >= 0) {
        log::set_sinks({STDOUT_FILENO});
        ::close(m_fd);
    }
}

std::expected<SetupOutcome, std::string> LogPlugin::setup(App& app)
{
    auto data = platform_dirs::local_data_dir();
    if (!data)
        return std::unexpected(data.error());
    const auto& config = app.context().config;
    auto fd = open_log_file(*data + "/" + config.bundle_identifier + "/logs", config.package.name + ".log",
                            max_file_size);
    if (!fd)
        return std::unexpected(fd.error());
    m_fd = *fd;
    log::set_sinks({STDOUT_FILENO, m_fd});
    g_log_set_writer_func(&write_glib_record, nullptr, nullptr);
    return SetupOutcome::Continue;
}

void LogPlugin::handle(const std::string& command, const Json& args, std::shared_ptr<Responder> responder)
{
    if (command != "log") {
        responder->reject("command " + command + " not found");
        return;
    }
    auto level = level_from(args.value("level", Json(nullptr)));
    auto message = args.find("message");
    if (!level || message == args.end() || !message->is_string()) {
        responder->reject("invalid args for command log: expected a level and a message text");
        return;
    }
    std::string target = "webview";
    if (auto location = args.find("location"); location != args.end() && location->is_string())
        target = location->get<std::string>();
    std::string text = message->get<std::string>();
    if (auto file = args.find("file"); file != args.end() && file->is_string()) {
        text += " (" + file->get<std::string>();
        if (auto line = args.find("line"); line != args.end() && line->is_number_integer())
            text += ":" + std::to_string(line->get<long long>());
        text += ")";
    }
    if (auto pairs = args.find("keyValues"); pairs != args.end() && pairs->is_object()) {
        for (const auto& [key, value] : pairs->items())
            text += " " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
    }
    log::write(*level, target, text);
    responder->resolve(nullptr);
}

} // namespace qv
