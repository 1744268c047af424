#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The system calls beneath the facilities; one file per platform.
// Error texts are short and name the failing call's cause.
namespace qv::facilities::platform {

std::expected<std::string, std::string> read_file(const std::filesystem::path&);

// A temporary file beside `path`, written, flushed to disk and renamed over `path`.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view contents);

// Removes the folder and its contents without following any link.
std::expected<void, std::string> remove_tree(const std::filesystem::path&);

// Removes one entry that is not a folder.
std::expected<void, std::string> unlink_file(const std::filesystem::path&);

// The text and a line feed to standard output in one write, so that lines from
// several writers never interleave.
std::expected<void, std::string> write_stdout_line(std::string_view text);

} // namespace qv::facilities::platform
