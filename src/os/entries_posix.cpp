#include "os/entries.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace qv::os {
namespace fs = std::filesystem;

std::expected<EntryStatus, std::error_code> entry_status(const fs::path& path, FinalLink final_link)
{
    std::error_code ec;
    auto status = final_link == FinalLink::Refuse ? fs::symlink_status(path, ec) : fs::status(path, ec);
    switch (status.type()) {
    case fs::file_type::not_found: return EntryStatus{};
    case fs::file_type::none: return std::unexpected(ec);
    case fs::file_type::regular: {
        auto size = fs::file_size(path, ec);
        if (ec)
            return std::unexpected(ec);
        return EntryStatus{EntryType::Regular, size};
    }
    case fs::file_type::directory: return EntryStatus{EntryType::Directory, 0};
    case fs::file_type::symlink: return EntryStatus{EntryType::Link, 0};
    default: return EntryStatus{EntryType::Other, 0};
    }
}

std::expected<void, std::error_code> create_folder(const fs::path& path)
{
    std::error_code ec;
    if (!fs::create_directory(path, ec))
        return std::unexpected(ec ? ec : std::make_error_code(std::errc::file_exists));
    return {};
}

std::expected<void, std::error_code> create_folders(const fs::path& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        return std::unexpected(ec);
    if (!fs::is_directory(path, ec))
        return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    return {};
}

std::expected<void, std::error_code> remove_file(const fs::path& path)
{
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec)))
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!fs::remove(path, ec))
        return std::unexpected(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    return {};
}

std::expected<void, std::error_code> rename_replacing(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec)
        return std::unexpected(ec);
    return {};
}

std::expected<void, std::error_code> remove_tree(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
        return std::unexpected(ec);
    return {};
}

std::expected<void, std::error_code> remove_tree_unless_in_use(const fs::path& path) { return remove_tree(path); }

std::expected<bool, std::error_code> owned_by_current_user(const fs::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return status.st_uid == ::geteuid();
}

std::expected<std::uint64_t, std::error_code> free_space(const fs::path& folder)
{
    struct statvfs info{};
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::expected<fs::path, std::error_code> temporary_folder()
{
    std::error_code ec;
    auto folder = fs::temp_directory_path(ec);
    if (ec)
        return std::unexpected(ec);
    return folder;
}

} // namespace qv::os
