#pragma once

#include <string_view>

// The updater's events: the page and the host use these same names.
namespace qv::self_update::events {

inline constexpr std::string_view check_request = "launcher-update:check";       // page to host
inline constexpr std::string_view available = "launcher-update:available";       // `UpdateManifest`
inline constexpr std::string_view install_request = "launcher-update:install";   // page to host
inline constexpr std::string_view status = "launcher-update:status";             // `StatusEvent`
inline constexpr std::string_view download_progress = "launcher-update:progress"; // `DownloadProgressEvent`

} // namespace qv::self_update::events

namespace qv::self_update::status {

inline constexpr std::string_view pending = "PENDING";
inline constexpr std::string_view downloaded = "DOWNLOADED";
inline constexpr std::string_view done = "DONE";
inline constexpr std::string_view up_to_date = "UPTODATE";
inline constexpr std::string_view error = "ERROR";

} // namespace qv::self_update::status
