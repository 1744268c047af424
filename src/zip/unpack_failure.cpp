/*
 * Turns the step at which unpacking failed into one sentence: entry steps quote the stored name
 * and the reader's reason, while file system steps quote a path and pass through a helper that
 * also logs.
 */
#include "zip/unpack_failure.hpp"

#include "log/log.hpp"
#include "os/path.hpp"

namespace qv {
namespace {

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string logged(std::string text, const std::error_code& system, std::string_view target)
{
    // A zero code means the system gave no cause, so nothing is logged; otherwise the joined
    // string is a temporary and `text` returns unchanged.
    if (system)
        log::error(target, text + ": " + system.message());
    return text;
}

} // namespace

std::string unpack_failure(const zip::FolderError& error, std::string_view folder, std::string_view target)
{
    using Step = zip::FolderError::Step;
    std::string path = in_quotes(os::path_to_utf8(error.path));
    switch (error.step) {
    case Step::OpenEntry: return "Failed to open the entry " + in_quotes(error.entry) + ": " + error.reason;
    case Step::RefusedName:
    case Step::RefusedLink: return "Refused the entry " + in_quotes(error.entry) + ": " + error.reason;
    case Step::CreateFolder: return logged("Failed to create the folder " + path, error.system, target);
    case Step::CreateFile: return logged("Failed to create the file " + path, error.system, target);
    case Step::ReadEntry: return "Failed to extract " + in_quotes(error.entry) + ": " + error.reason;
    case Step::WriteFile: return logged("Failed to write the file " + path, error.system, target);
    // Leaves the switch for the return below, which names the whole `folder` instead of the single
    // path that failed to flush.
    case Step::Sync: break;
    }
    return logged("Failed to write the unpacked files to disk in " + in_quotes(folder), error.system, target);
}

} // namespace qv
