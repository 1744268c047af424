#include "os/entries.hpp"

#include "os/path.hpp"
#include "os/win32/native.hpp"

namespace qv::os {
namespace fs = std::filesystem;

using win32::error_from;
using win32::last_error;

namespace win32 {

std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::wstring& folder)
{
    struct Search {
        HANDLE handle;
        ~Search()
        {
            if (handle != INVALID_HANDLE_VALUE)
                ::FindClose(handle);
        }
    };
    WIN32_FIND_DATAW found{};
    // Basic information (no short names) and larger batches: a game has thousands of files.
    Search search{::FindFirstFileExW(joined(folder, L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH)};
    std::vector<FolderEntry> entries;
    if (search.handle == INVALID_HANDLE_VALUE) {
        // A drive's root lists no "." or "..": empty, it matches nothing.
        if (::GetLastError() == ERROR_FILE_NOT_FOUND)
            return entries;
        return std::unexpected(last_error());
    }
    do {
        std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back({std::wstring(name), found.dwFileAttributes});
    } while (::FindNextFileW(search.handle, &found));
    if (::GetLastError() != ERROR_NO_MORE_FILES)
        return std::unexpected(last_error());
    return entries;
}

std::size_t root_length(std::wstring_view path)
{
    auto after = [&](std::size_t from, int separators) {
        for (; separators > 0; --separators) {
            from = path.find(L'\\', from);
            if (from == std::wstring_view::npos)
                return path.size();
            ++from;
        }
        return from;
    };
    if (path.starts_with(LR"(\\?\UNC\)"))
        return after(8, 2); // "\\?\UNC\server\share\"
    if (path.starts_with(LR"(\\?\)") || path.starts_with(LR"(\\.\)"))
        return after(4, 1); // "\\?\C:\"
    return after(0, 1);
}

std::wstring joined(std::wstring_view folder, std::wstring_view name)
{
    std::wstring path(folder);
    if (!path.empty() && path.back() != L'\\')
        path += L'\\';
    path += name;
    return path;
}

bool remove_entry(const std::wstring& path, DWORD attributes)
{
    // A link to a folder goes as a folder does, and takes nothing of what it names along.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return ::RemoveDirectoryW(path.c_str());
    if (::DeleteFileW(path.c_str()))
        return true;
    if (::GetLastError() != ERROR_ACCESS_DENIED || !(attributes & FILE_ATTRIBUTE_READONLY))
        return false;
    return ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
        && ::DeleteFileW(path.c_str());
}

} // namespace win32

namespace {

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The path without separators after its last name; a root keeps its own.
std::wstring native_folder(const fs::path& path)
{
    std::wstring native = native_path(path).native();
    std::size_t root = win32::root_length(native);
    while (native.size() > root && native.back() == L'\\')
        native.pop_back();
    return native;
}

std::expected<void, std::error_code> make_folders(const std::wstring& folder, std::size_t root)
{
    if (::CreateDirectoryW(folder.c_str(), nullptr))
        return {};
    DWORD code = ::GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) {
        std::size_t slash = folder.rfind(L'\\');
        if (slash == std::wstring::npos || slash < root)
            return std::unexpected(error_from(code));
        if (auto made = make_folders(folder.substr(0, slash), root); !made)
            return made;
        if (::CreateDirectoryW(folder.c_str(), nullptr))
            return {};
        code = ::GetLastError();
    }
    // A drive's root answers "denied" rather than "exists".
    DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return std::unexpected(error_from(code));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    return {};
}

std::expected<void, std::error_code> remove_below(const std::wstring& path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        auto entries = win32::list_folder(path);
        if (!entries)
            return std::unexpected(entries.error());
        for (const auto& entry : *entries) {
            if (auto removed = remove_below(win32::joined(path, entry.name), entry.attributes); !removed)
                return removed;
        }
    }
    if (!win32::remove_entry(path, attributes) && !is_missing(::GetLastError()))
        return std::unexpected(last_error());
    return {};
}

} // namespace

std::expected<EntryStatus, std::error_code> entry_status(const fs::path& path, FinalLink final_link)
{
    fs::path native = native_path(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(native.c_str(), GetFileExInfoStandard, &data)) {
        DWORD code = ::GetLastError();
        if (is_missing(code))
            return EntryStatus{};
        return std::unexpected(error_from(code));
    }
    DWORD attributes = data.dwFileAttributes;
    std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (final_link == FinalLink::Refuse)
            return EntryStatus{EntryType::Link, 0};
        // What the link names, by a handle opened through it.
        HANDLE opened = ::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
            DWORD code = ::GetLastError();
            if (is_missing(code))
                return EntryStatus{};
            return std::unexpected(error_from(code));
        }
        Handle held(reinterpret_cast<NativeHandle>(opened));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(opened, &info))
            return std::unexpected(last_error());
        attributes = info.dwFileAttributes;
        size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryStatus{EntryType::Directory, 0};
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return EntryStatus{EntryType::Other, 0};
    return EntryStatus{EntryType::Regular, size};
}

std::expected<void, std::error_code> create_folder(const fs::path& path)
{
    if (!::CreateDirectoryW(native_path(path).c_str(), nullptr))
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> create_folders(const fs::path& path)
{
    std::wstring folder = native_folder(path);
    return make_folders(folder, win32::root_length(folder));
}

std::expected<void, std::error_code> remove_file(const fs::path& path)
{
    std::wstring native = native_path(path).native();
    DWORD attributes = ::GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return std::unexpected(last_error());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!win32::remove_entry(native, attributes))
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> rename_replacing(const fs::path& from, const fs::path& to)
{
    // MoveFileExW alone replaces an existing file; a plain rename fails on one.
    if (!::MoveFileExW(native_path(from).c_str(), native_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> remove_tree(const fs::path& path)
{
    std::wstring native = native_folder(path);
    DWORD attributes = ::GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (is_missing(::GetLastError()))
            return {};
        return std::unexpected(last_error());
    }
    return remove_below(native, attributes);
}

std::expected<std::uint64_t, std::error_code> free_space(const fs::path& folder)
{
    // A folder's name ends with a separator here, or a share's root is not taken.
    std::wstring name = native_path(folder).native();
    if (name.empty() || name.back() != L'\\')
        name.push_back(L'\\');
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr))
        return std::unexpected(last_error());
    return available.QuadPart;
}

std::expected<fs::path, std::error_code> temporary_folder()
{
    DWORD size = ::GetTempPathW(0, nullptr);
    while (size > 0) {
        std::wstring folder(size, L'\0');
        DWORD length = ::GetTempPathW(size, folder.data());
        if (length == 0)
            break;
        if (length < size) {
            folder.resize(length);
            auto status = entry_status(folder);
            if (!status)
                return std::unexpected(status.error());
            if (status->type != EntryType::Directory)
                return std::unexpected(std::make_error_code(std::errc::not_a_directory));
            // Without the separator GetTempPathW ends with, unless it is a root.
            if (folder.size() > 3 && folder.back() == L'\\')
                folder.pop_back();
            return fs::path(folder);
        }
        size = length;
    }
    return std::unexpected(last_error());
}

} // namespace qv::os
