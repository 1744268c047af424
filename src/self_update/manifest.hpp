#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "self_update/version.hpp"

namespace qv::self_update {

// The update manifest served at the update endpoint, as read from its JSON text.
struct Manifest {
    std::string version; // without its leading "v" characters
    Version parsed_version;
    std::string notes; // "" when absent
    std::optional<std::string> pub_date;
    nlohmann::json document; // `platforms` and the top-level download fields are read on selection
};

// Where to download the update for one platform.
struct Download {
    std::string url;
    std::string signature; // Base64 of the minisign signature file
    bool with_elevated_task = false;
};

// Reads the manifest; fails with the reason it does not fit.
std::expected<Manifest, std::string> parse_manifest(std::string_view json_text);

// The download of `platform_key`: from `platforms` when the manifest has it, else from
// the top level.
std::expected<Download, std::string> select_download(const Manifest&, std::string_view platform_key);

// Empty when `text` is an RFC 3339 date-time, else the reason it is not.
std::string rfc3339_problem(std::string_view text);

// The endpoint with "{{current_version}}", "{{target}}" and "{{arch}}" filled in.
std::string request_url(std::string_view endpoint, std::string_view current_version, std::string_view target,
                        std::string_view arch);

} // namespace qv::self_update
