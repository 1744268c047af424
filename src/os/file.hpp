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

// ReadWrite: a file written at offsets and read back (an archive rebuilt in place).
enum class Access { Read, Write, ReadWrite, Append };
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

// A point in time as the file system keeps it, compared only for equality.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const FileTime&) const = default;
};

// What tells one state of one file from any other: the same file (device and inode on
// POSIX; volume serial number and file index on Windows), the same size, and neither its
// data nor its metadata changed since (modification and change times; on Windows the
// last-write and change times).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index_high = 0; // 128-bit file ids (ReFS); 0 where ids are 64 bits
    std::uint64_t index_low = 0;
    std::uint64_t size = 0;
    FileTime modified;
    FileTime changed;
    bool operator==(const FileIdentity&) const = default;
};
std::expected<FileIdentity, std::error_code> file_identity(NativeHandle file);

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
// All of the bytes at offset, or an error. As with read_at, the position is left alone on
// POSIX but moves on Windows.
std::expected<void, std::error_code> write_at(NativeHandle file, std::uint64_t offset, std::span<const std::byte> bytes);

// Cuts or extends the file to `size` bytes.
std::expected<void, std::error_code> resize(NativeHandle file, std::uint64_t size);

// The file's data on the disk.
std::expected<void, std::error_code> sync(NativeHandle file);

// The data of the file at `path` on the disk, for a file written through a handle that
// is gone. Windows opens it for writing, which FlushFileBuffers needs.
std::expected<void, std::error_code> sync_file(const std::filesystem::path& path);

// The folder's entries on the disk: the names of what was made or removed in it, not
// what they hold. Windows opens the folder for writing (backup semantics, which needs no
// privilege to open a folder), so a folder the user may not add files to fails with
// permission_denied; a file system there that cannot flush folders (an SMB share answers
// ERROR_INVALID_FUNCTION) is no failure.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// A hint to start writing `length` bytes at `offset` to the disk now, so that a later
// sync finds little left to wait for; without effect where unsupported. No flush: what
// it starts may still be lost to a power cut, with the file's length already on the disk.
void start_writeback(NativeHandle file, std::uint64_t offset, std::uint64_t length);

// Lets the stretches of the file that are never written stay holes. Windows fills a file
// extended with resize() with zeros up to the first byte written far into it, which for
// a file written at offsets in any order would cost a whole write of it first; POSIX
// file systems keep holes anyway. Without effect where unsupported.
void allow_holes(NativeHandle file);

// A hint that the file will be read front to back; without effect where unsupported.
void advise_sequential(NativeHandle file);

// The process's standard streams; not owned.
NativeHandle standard_output();
NativeHandle standard_error();

} // namespace qv::os
