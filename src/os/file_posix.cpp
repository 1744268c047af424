#include "os/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/posix/fd.hpp"

namespace qv::os {

using posix::fd;
using posix::last_error;

std::expected<Handle, std::error_code> open_file(const std::filesystem::path& path, const OpenOptions& options)
{
    int flags = O_CLOEXEC;
    switch (options.access) {
    case Access::Read: flags |= O_RDONLY; break;
    case Access::Write: flags |= O_WRONLY; break;
    case Access::ReadWrite: flags |= O_RDWR; break;
    case Access::Append: flags |= O_WRONLY | O_APPEND; break;
    }
    switch (options.creation) {
    case Creation::OpenExisting: break;
    case Creation::CreateOrTruncate: flags |= O_CREAT | O_TRUNC; break;
    case Creation::CreateOrOpen: flags |= O_CREAT; break;
    case Creation::CreateNew: flags |= O_CREAT | O_EXCL; break;
    }
    if (options.final_link == FinalLink::Refuse)
        flags |= O_NOFOLLOW;
    int opened;
    do
        opened = ::open(path.c_str(), flags, static_cast<mode_t>(options.permissions));
    while (opened < 0 && errno == EINTR);
    if (opened < 0)
        return std::unexpected(last_error());
    return Handle(opened);
}

std::expected<FileInfo, std::error_code> file_info(NativeHandle file)
{
    struct stat st {};
    if (::fstat(fd(file), &st) != 0)
        return std::unexpected(last_error());
    FileInfo info;
    info.type = S_ISREG(st.st_mode) ? FileType::Regular : S_ISDIR(st.st_mode) ? FileType::Directory : FileType::Other;
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return info;
}

std::expected<FileIdentity, std::error_code> file_identity(NativeHandle file)
{
    struct stat st {};
    if (::fstat(fd(file), &st) != 0)
        return std::unexpected(last_error());
    auto time = [](const timespec& t) {
        return FileTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
    };
    FileIdentity identity;
    identity.volume = static_cast<std::uint64_t>(st.st_dev);
    identity.index_low = static_cast<std::uint64_t>(st.st_ino);
    identity.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    identity.modified = time(st.st_mtim);
    identity.changed = time(st.st_ctim);
    return identity;
}

std::expected<std::size_t, std::error_code> read_some(NativeHandle file, std::span<std::byte> out)
{
    for (;;) {
        ssize_t n = ::read(fd(file), out.data(), out.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

std::expected<std::size_t, std::error_code> read_at(NativeHandle file, std::uint64_t offset, std::span<std::byte> out)
{
    for (;;) {
        ssize_t n = ::pread(fd(file), out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

std::expected<void, std::error_code> write_all(NativeHandle file, std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd(file), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (n == 0)
            return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> write_at(NativeHandle file, std::uint64_t offset, std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd(file), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (n == 0)
            return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, std::error_code> resize(NativeHandle file, std::uint64_t size)
{
    int result;
    do
        result = ::ftruncate(fd(file), static_cast<off_t>(size));
    while (result != 0 && errno == EINTR);
    if (result != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> sync(NativeHandle file)
{
    if (::fsync(fd(file)) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> sync_file(const std::filesystem::path& path)
{
    auto file = open_file(path);
    if (!file)
        return std::unexpected(file.error());
    return sync(file->get());
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder)
{
    int opened;
    do
        opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    if (opened < 0)
        return std::unexpected(last_error());
    Handle handle(opened);
    return sync(handle.get());
}

void start_writeback(NativeHandle file, std::uint64_t offset, std::uint64_t length)
{
    ::sync_file_range(fd(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

void allow_holes(NativeHandle) {}

void advise_sequential(NativeHandle file) { ::posix_fadvise(fd(file), 0, 0, POSIX_FADV_SEQUENTIAL); }

NativeHandle standard_output() { return STDOUT_FILENO; }
NativeHandle standard_error() { return STDERR_FILENO; }

} // namespace qv::os
