#include "commands/extract.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "events/progress.hpp"
#include "zip/unpack_failure.hpp"
#include "log/log.hpp"
#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/path.hpp"
#include "os/shell_open.hpp"
#include "zip/archive.hpp"
#include "zip/to_folder.hpp"

namespace qv {
namespace {

// The extraction's own log target for its debug and trace records.
constexpr std::string_view extract_target = "qv::extract";

std::string in_quotes(std::string_view path) { return "'" + std::string(path) + "'"; }

// A failure: the text goes to the page, the operating system's cause only to the log.
CommandResult failure(std::string text, std::error_code error = {})
{
    if (error)
        log::error(extract_target, text + ": " + error.message());
    return std::unexpected(std::move(text));
}

} // namespace

CommandResult extract_file(const ExtractArgs& args, EventSink& events)
{
    log::info(log::own_target, args.path + " " + args.desc);

    auto file = os::open_file(os::path_from_utf8(args.path));
    if (!file)
        return failure("Failed to open the archive file " + in_quotes(args.path), file.error());
    auto source = zip::FileSource::adopt(std::move(*file));
    if (!source)
        return failure("Failed to open the archive file " + in_quotes(args.path) + ": " + source.error().message);

    // Only the destination itself is created, never its parent.
    std::filesystem::path destination = os::path_from_utf8(args.desc);
    if (auto made = os::create_folder(destination); !made && made.error() != std::errc::file_exists)
        return failure("Failed to create the destination folder " + in_quotes(args.desc), made.error());

    {
        auto archive = zip::Archive::open(std::move(*source));
        if (!archive)
            return failure("Failed to read the archive " + in_quotes(args.path) + ": " + archive.error().message);
        log::debug(extract_target, "Extracting to " + args.desc);
        ProgressReporter progress(events, "UNZIP_PROGRESS", zip::declared_size(*archive));
        // "UNZIP_DONE" tells the page that the game is installed: after a power loss it
        // must still be whole on disk.
        zip::FolderOptions options{.modes = zip::FileModes::ExecuteBitsFromEntry,
                                   .durability = zip::Durability::Synced,
                                   .on_written = [&progress](std::uint64_t bytes) { progress.advance(bytes); },
                                   .log_target = extract_target};
        auto extracted = zip::extract_to_folder(*archive, destination, options);
        if (!extracted)
            return std::unexpected(unpack_failure(extracted.error(), args.desc, extract_target));
        log::debug(extract_target, "Extracted " + std::to_string(archive->size()) + " files");
        progress.finish();
    } // The archive file is closed here, before the event.

    if (!events.emit("UNZIP_DONE", Json{{"appPath", args.path}}))
        return failure("Failed to emit the UNZIP_DONE event");
    return Json(nullptr);
}

CommandResult extract_file2(const OpenArgs& args, const ShellOpenScope& scope)
{
    log::info(log::own_target, args.path);
    if (!scope.allows(args.path))
        return failure("Path not allowed by the shell-open scope: " + in_quotes(args.path));
    auto opened = os::shell_open(args.path);
    if (!opened) {
        log::error(extract_target, "Failed to open " + in_quotes(args.path) + ": " + opened.error());
        return std::unexpected("Failed to open " + in_quotes(args.path));
    }
    return Json(nullptr);
}

} // namespace qv
