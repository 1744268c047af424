#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The page's file-system operations. Each checks the path against the scope below
// `root` first (lexically) and then resolves the names below the root at the moment of
// use without following any link: a link on the way is refused like a path outside the
// scope, whenever it appears. A refusal carries the page's own text of the path.
namespace qv::facilities {

enum class Recursion { No, Yes };

// True for a file or a folder.
std::expected<bool, std::string> file_exists(const std::filesystem::path& root, const std::string& path);

// The whole file, which must be valid UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& root, const std::string& path);

// Replaces the file atomically and durably: a crash or a full disk leaves either the
// old file or the new one, never a part of it, and no temporary file.
std::expected<void, std::string> write_text_file(const std::filesystem::path& root, const std::string& path,
                                                 std::string_view contents);

// Recursion::Yes creates missing parents and succeeds when the folder exists.
std::expected<void, std::string> create_dir(const std::filesystem::path& root, const std::string& path, Recursion);

// Recursion::Yes removes the folder with everything in it; links inside are removed,
// never followed.
// remove_file removes a link itself.
std::expected<void, std::string> remove_dir(const std::filesystem::path& root, const std::string& path, Recursion);

std::expected<void, std::string> remove_file(const std::filesystem::path& root, const std::string& path);

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view text);

} // namespace qv::facilities
