#include "plugins/log_plugin.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "log/log_sinks.hpp"
#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/folders.hpp"
#include "os/path.hpp"
#include "shell/toolkit_log.hpp"
#include "text/ascii.hpp"

namespace qv {
namespace {

std::string failure_text(const std::string& what, const std::string& path, const std::error_code& error)
{
    return what + " '" + path + "': " + error.message();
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
        if (text::ascii_iequals(text, log::level_name(level)))
            return level;
    }
    return std::nullopt;
}

} // namespace

std::expected<os::Handle, std::string> open_log_file(const std::string& folder, const std::string& file_name,
                                                     std::uint64_t max_size)
{
    namespace fs = std::filesystem;
    if (auto made = os::create_folders(os::path_from_utf8(folder)); !made)
        return std::unexpected("cannot create the log folder '" + folder + "': " + made.error().message());
    std::string path = folder + "/" + file_name;
    fs::path file = os::path_from_utf8(path);
    auto status = os::entry_status(file);
    if (!status)
        return std::unexpected(failure_text("cannot examine the log file", path, status.error()));
    // Only a regular file has a size to judge; anything else fails at the open below.
    if (status->type == os::EntryType::Regular && status->size > max_size) {
        if (auto removed = os::remove_file(file); !removed && removed.error() != std::errc::no_such_file_or_directory)
            return std::unexpected(failure_text("cannot delete the over-size log file", path, removed.error()));
    }
    auto opened = os::open_file(file, {.access = os::Access::Append,
                                       .creation = os::Creation::CreateOrOpen,
                                       .permissions = fs::perms::owner_read | fs::perms::owner_write
                                                      | fs::perms::group_read | fs::perms::others_read});
    if (!opened)
        return std::unexpected(failure_text("cannot open the log file", path, opened.error()));
    return std::move(*opened);
}

LogPlugin::~LogPlugin()
{
    if (m_set_up)
        log::set_sinks({os::standard_output()});
}

std::expected<SetupOutcome, std::string> LogPlugin::setup(App& app)
{
    auto data = os::local_data_dir();
    if (!data)
        return std::unexpected(data.error());
    const auto& config = app.context().config;
    std::string folder = *data + "/" + config.bundle_identifier + "/logs";
    std::string name = config.package.name + ".log";
    auto file = open_log_file(folder, name, max_file_size);
    if (!file)
        return std::unexpected(file.error());
    log::set_sinks({os::standard_output()}, std::make_shared<log::LogFile>(os::path_from_utf8(folder + "/" + name),
                                                                          std::move(*file), max_run_size));
    m_set_up = true;
    route_toolkit_log();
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
