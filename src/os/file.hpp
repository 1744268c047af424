#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "os/handle.hpp"

// Files through our own handle, each system call's interruptions handled here once.
namespace qv::os {

enum class Access { Read, Write, Append };
enum class Creation { OpenExisting, CreateOrTruncate, CreateOrOpen, CreateNew };
// Refuse: the call fails when the last component of the path is a symbolic link.
enum class FinalLink { Follow, Refuse };

struct OpenOptions {
    Access access = Access::Read;
    Creation creation = Creation::OpenExisting;
    // For a file that is created; the process's umask still applies. Ignored on Windows.
    std::filesystem::perms permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                                         | std::filesystem::perms::group_read | std::filesystem::perms::group_write
                                         | std::filesystem::perms::others_read | std::filesystem::perms::others_write;
    FinalLink final_link = FinalLink::Follow;
};

// Handles are not inherited by programs this process starts.
std::expected<Handle, std::error_code> open_file(const std::filesystem::path& path, const OpenOptions& options = {});

enum class FileType { Regular, Directory, Other };
struct FileInfo {
    FileType type = FileType::Other;
    std::uint64_t size = 0;
};
std::expected<FileInfo, std::error_code> file_info(NativeHandle file);

// At most out.size() bytes from the current position; 0 at the end of the file.
std::expected<std::size_t, std::error_code> read_some(NativeHandle file, std::span<std::byte> out);
// At most out.size() bytes at offset; 0 at the end of the file. The position is left
// alone on POSIX but moves on Windows: a handle is read one way or the other, not both.
std::expected<std::size_t, std::error_code> read_at(NativeHandle file, std::uint64_t offset, std::span<std::byte> out);

// All of the bytes, or an error.
std::expected<void, std::error_code> write_all(NativeHandle file, std::span<const std::byte> bytes);
inline std::expected<void, std::error_code> write_all(NativeHandle file, std::string_view text)
{
    return write_all(file, std::as_bytes(std::span(text.data(), text.size())));
}

// The file's data on the disk.
std::expected<void, std::error_code> sync(NativeHandle file);

// A hint that the file will be read front to back; without effect where unsupported.
void advise_sequential(NativeHandle file);

// The process's standard streams; not owned.
NativeHandle standard_output();
NativeHandle standard_error();

} // namespace qv::os
