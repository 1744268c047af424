#include "os/file.hpp"

#include <algorithm>

#include "os/path.hpp"
#include "os/win32/native.hpp"

#include <winioctl.h>

namespace qv::os {

using win32::last_error;
using win32::native;

namespace {

// ReadFile and WriteFile take a DWORD count.
constexpr std::size_t max_transfer = 1u << 30;

} // namespace

std::expected<Handle, std::error_code> open_file(const std::filesystem::path& path, const OpenOptions& options)
{
    DWORD access = 0;
    switch (options.access) {
    case Access::Read: access = GENERIC_READ; break;
    case Access::Write: access = GENERIC_WRITE; break;
    case Access::ReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    // Without FILE_WRITE_DATA every write goes to the end, as O_APPEND does.
    case Access::Append: access = FILE_APPEND_DATA | SYNCHRONIZE; break;
    }
    DWORD disposition = OPEN_EXISTING;
    switch (options.creation) {
    case Creation::OpenExisting: disposition = OPEN_EXISTING; break;
    case Creation::CreateOrTruncate: disposition = CREATE_ALWAYS; break;
    case Creation::CreateOrOpen: disposition = OPEN_ALWAYS; break;
    case Creation::CreateNew: disposition = CREATE_NEW; break;
    }
    // Open files may be renamed over or deleted, as on POSIX; folders open for reading
    // too, so that file_info can tell the caller what it got.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
    if (options.final_link == FinalLink::Refuse)
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    // No security attributes: the handle is not inherited.
    HANDLE opened = ::CreateFileW(native_path(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    Handle file(reinterpret_cast<NativeHandle>(opened));
    if (options.final_link == FinalLink::Refuse) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(opened, &info))
            return std::unexpected(last_error());
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    return file;
}

std::expected<FileInfo, std::error_code> file_info(NativeHandle file)
{
    FileInfo result;
    ::SetLastError(NO_ERROR);
    DWORD type = ::GetFileType(native(file));
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR)
        return std::unexpected(last_error());
    if (type != FILE_TYPE_DISK)
        return result;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(native(file), &info))
        return std::unexpected(last_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        result.type = FileType::Directory;
    else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        result.type = FileType::Regular;
    result.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return result;
}

namespace {

// FILETIME counts 100 ns ticks.
FileTime file_time(LARGE_INTEGER ticks)
{
    auto t = static_cast<std::uint64_t>(ticks.QuadPart);
    return FileTime{static_cast<std::int64_t>(t / 10'000'000), static_cast<std::uint32_t>(t % 10'000'000 * 100)};
}

} // namespace

std::expected<FileIdentity, std::error_code> file_identity(NativeHandle file)
{
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO times{};
    if (!::GetFileInformationByHandle(native(file), &info)
        || !::GetFileInformationByHandleEx(native(file), FileBasicInfo, &times, sizeof times))
        return std::unexpected(last_error());
    FileIdentity identity;
    identity.volume = info.dwVolumeSerialNumber;
    identity.index_low = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    identity.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    identity.modified = file_time(times.LastWriteTime);
    identity.changed = file_time(times.ChangeTime);
    return identity;
}

std::expected<std::size_t, std::error_code> read_some(NativeHandle file, std::span<std::byte> out)
{
    DWORD n = 0;
    if (!::ReadFile(native(file), out.data(), static_cast<DWORD>(std::min(out.size(), max_transfer)), &n, nullptr)) {
        // The writer of a pipe has gone: that is its end, as on POSIX.
        if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        return std::unexpected(last_error());
    }
    return n;
}

std::expected<std::size_t, std::error_code> read_at(NativeHandle file, std::uint64_t offset, std::span<std::byte> out)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!::ReadFile(native(file), out.data(), static_cast<DWORD>(std::min(out.size(), max_transfer)), &n, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        return std::unexpected(last_error());
    }
    return n;
}

std::expected<void, std::error_code> write_all(NativeHandle file, std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        DWORD n = 0;
        if (!::WriteFile(native(file), bytes.data(), static_cast<DWORD>(std::min(bytes.size(), max_transfer)), &n,
                         nullptr))
            return std::unexpected(last_error());
        if (n == 0)
            return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes = bytes.subspan(n);
    }
    return {};
}

std::expected<void, std::error_code> write_at(NativeHandle file, std::uint64_t offset, std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD n = 0;
        if (!::WriteFile(native(file), bytes.data(), static_cast<DWORD>(std::min(bytes.size(), max_transfer)), &n, &at))
            return std::unexpected(last_error());
        if (n == 0)
            return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes = bytes.subspan(n);
        offset += n;
    }
    return {};
}

std::expected<void, std::error_code> resize(NativeHandle file, std::uint64_t size)
{
    // Leaves the file position alone, unlike SetEndOfFile.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(native(file), FileEndOfFileInfo, &end, sizeof end))
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> sync(NativeHandle file)
{
    if (!::FlushFileBuffers(native(file)))
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> sync_file(const std::filesystem::path& path)
{
    auto file = open_file(path, {.access = Access::Write});
    if (!file)
        return std::unexpected(file.error());
    return sync(file->get());
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder)
{
    // GENERIC_WRITE: FlushFileBuffers takes nothing less; backup semantics opens a folder.
    HANDLE opened = ::CreateFileW(native_path(folder).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    Handle held(reinterpret_cast<NativeHandle>(opened));
    // A path that names a file opens too; it is not a folder.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(opened, &info))
        return std::unexpected(last_error());
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    // A file system that cannot flush a folder (an SMB share) answers so; its names are
    // as durable as it keeps them, and nothing more can be asked of it.
    if (!::FlushFileBuffers(opened) && ::GetLastError() != ERROR_INVALID_FUNCTION)
        return std::unexpected(last_error());
    return {};
}

// The cache manager writes behind on its own; nothing to ask for.
void start_writeback(NativeHandle, std::uint64_t, std::uint64_t) {}

void allow_holes(NativeHandle file)
{
    FILE_SET_SPARSE_BUFFER sparse{};
    sparse.SetSparse = TRUE;
    DWORD returned = 0;
    ::DeviceIoControl(native(file), FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0, &returned, nullptr);
}

// Windows takes the hint only when the file is opened (FILE_FLAG_SEQUENTIAL_SCAN), and
// its cache manager reads ahead for a front-to-back reader anyway.
void advise_sequential(NativeHandle) {}

NativeHandle standard_output() { return win32::from_native(::GetStdHandle(STD_OUTPUT_HANDLE)); }
NativeHandle standard_error() { return win32::from_native(::GetStdHandle(STD_ERROR_HANDLE)); }

} // namespace qv::os
