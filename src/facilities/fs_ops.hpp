#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The page's file-system operations. Each checks the path against the scope below
// `root` first and then acts on the checked, normalised path; a refusal carries the
// page's own text of the path.
namespace qv::facilities {

enum class Recursion { No, Yes };

// True for a file or a folder (links followed).
std::expected<bool, std::string> file_exists(const std::filesystem::path& root, const std::string& path);

// The whole file, which must be valid UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& root, const std::string& path);

// Replaces the file atomically: a crash or a full disk leaves either the old file
// or the new one, never a part of it.
std::expected<void, std::string> write_text_file(const std::filesystem::path& root, const std::string& path,
                                                 std::string_view contents);

// Recursion::Yes creates missing parents and succeeds when the folder exists.
std::expected<void, std::string> create_dir(const std::filesystem::path& root, const std::string& path, Recursion);

// Recursion::Yes removes the folder with everything in it; links inside are removed,
// never followed.
std::expected<void, std::string> remove_dir(const std::filesystem::path& root, const std::string& path, Recursion);

std::expected<void, std::string> remove_file(const std::filesystem::path& root, const std::string& path);

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view text);

} // namespace qv::facilities
