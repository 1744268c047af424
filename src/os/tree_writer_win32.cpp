#include "os/tree_writer.hpp"

#include <algorithm>

#include "os/path.hpp"
#include "os/win32/native.hpp"

namespace qv::os {

using win32::error_from;
using win32::last_error;

namespace {

// Another process that keeps putting things in the way wins after this many rounds.
constexpr int attempts = 4;

// Folders stay open while they are used, without delete sharing: none can be renamed
// away and a link put in its place under the writer.
constexpr DWORD folder_share = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::error_code link_error() { return std::make_error_code(std::errc::too_many_symbolic_link_levels); }

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The reparse point at `path` itself, never what it names, where the policy lets it go.
std::error_code clear_link(const std::wstring& path, DWORD attributes, LinkInTheWay links)
{
    if (links == LinkInTheWay::Refuse)
        return link_error();
    if (!win32::remove_entry(path, attributes) && !is_missing(::GetLastError()))
        return last_error();
    return {};
}

// The folder at `path`, made when missing, opened on itself.
std::expected<Handle, std::error_code> enter(const std::wstring& path, LinkInTheWay links)
{
    for (int i = 0; i < attempts; ++i) {
        DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            DWORD code = ::GetLastError();
            if (!is_missing(code))
                return std::unexpected(error_from(code));
            if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
                return std::unexpected(last_error());
            continue;
        }
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            if (auto cleared = clear_link(path, attributes, links))
                return std::unexpected(cleared);
            continue;
        }
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return std::unexpected(std::make_error_code(std::errc::not_a_directory));
        HANDLE opened = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, folder_share, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (opened == INVALID_HANDLE_VALUE)
            return std::unexpected(last_error());
        Handle folder(reinterpret_cast<NativeHandle>(opened));
        // What was looked at by name is what was opened: a swap in between is seen here.
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(opened, &info))
            return std::unexpected(last_error());
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return folder;
    }
    return std::unexpected(link_error());
}

std::wstring path_below(const std::filesystem::path& top, std::span<const std::string> names)
{
    std::wstring path = top.native();
    for (const auto& name : names)
        path = win32::joined(path, path_from_utf8(name).native());
    return path;
}

EntryType type_of(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryType::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryType::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return EntryType::Other;
    return EntryType::Regular;
}

// Each of the folders `names` leads through below `top`, opened on itself, checked to be
// a real folder and held for the caller's call: none can be renamed away and a link put
// in its place meanwhile. A missing one is errc::no_such_file_or_directory.
std::expected<std::vector<Handle>, std::error_code> hold_folders(const std::filesystem::path& top,
                                                                 std::span<const std::string> names)
{
    std::vector<Handle> held;
    std::wstring path = top.native();
    for (const auto& name : names) {
        path = win32::joined(path, path_from_utf8(name).native());
        HANDLE opened = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, folder_share, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (opened == INVALID_HANDLE_VALUE)
            return std::unexpected(last_error());
        Handle folder(reinterpret_cast<NativeHandle>(opened));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(opened, &info))
            return std::unexpected(last_error());
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return std::unexpected(link_error());
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return std::unexpected(std::make_error_code(std::errc::not_a_directory));
        held.push_back(std::move(folder));
    }
    return held;
}

std::span<const std::string> folders_above(std::span<const std::string> names)
{
    return names.first(names.size() - 1);
}

} // namespace

std::expected<TreeWriter, std::error_code> TreeWriter::open(const std::filesystem::path& folder, LinkInTheWay links)
{
    std::filesystem::path native = native_path(folder);
    HANDLE opened = ::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, folder_share, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    TreeWriter writer;
    writer.m_links = links;
    writer.m_top = Handle(reinterpret_cast<NativeHandle>(opened));
    writer.m_path = std::move(native);
    return writer;
}

// Each folder on the way is opened and checked; the last one stays open for the entries
// that follow in it, the ones above only while the next is entered.
std::expected<NativeHandle, TreeError> TreeWriter::parent_of(std::span<const std::string> names)
{
    auto above = names.first(names.size() - 1);
    if (above.empty())
        return m_top.get();
    if (m_parent.is_open() && std::ranges::equal(above, m_parent_names))
        return m_parent.get();
    m_parent.reset();
    m_parent_names.clear();
    std::wstring path = m_path.native();
    Handle current;
    for (std::size_t i = 0; i < above.size(); ++i) {
        path = win32::joined(path, path_from_utf8(above[i]).native());
        auto next = enter(path, m_links);
        if (!next)
            return std::unexpected(TreeError{next.error(), i + 1});
        current = std::move(*next);
    }
    m_parent = std::move(current);
    m_parent_names.assign(above.begin(), above.end());
    return m_parent.get();
}

std::expected<void, TreeError> TreeWriter::make_folders(std::span<const std::string> names)
{
    if (names.empty())
        return {};
    auto parent = parent_of(names);
    if (!parent)
        return std::unexpected(parent.error());
    auto folder = enter(path_below(m_path, names), m_links);
    if (!folder)
        return std::unexpected(TreeError{folder.error(), names.size()});
    return {};
}

std::expected<Handle, TreeError> TreeWriter::create_file(std::span<const std::string> names, NewFile)
{
    auto parent = parent_of(names);
    if (!parent)
        return std::unexpected(parent.error());
    auto fail = [&](std::error_code error) { return std::unexpected(TreeError{error, names.size()}); };
    std::wstring path = path_below(m_path, names);
    for (int i = 0; i < attempts; ++i) {
        DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            if (auto cleared = clear_link(path, attributes, m_links))
                return fail(cleared);
            continue;
        }
        // The reparse point itself would be opened, never followed: one put in the way
        // after the look above is seen below and the round starts again.
        HANDLE opened = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
        if (opened == INVALID_HANDLE_VALUE)
            return fail(last_error());
        Handle file(reinterpret_cast<NativeHandle>(opened));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(opened, &info))
            return fail(last_error());
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return file;
        if (m_links == LinkInTheWay::Refuse)
            return fail(link_error());
    }
    return fail(link_error());
}

std::expected<void, TreeError> TreeWriter::create_link(std::span<const std::string> names, const std::string&)
{
    return std::unexpected(TreeError{std::make_error_code(std::errc::operation_not_supported), names.size()});
}

void TreeWriter::forget_parent()
{
    m_parent.reset();
    m_parent_names.clear();
}

std::expected<EntryStatus, std::error_code> TreeWriter::status(std::span<const std::string> names) const
{
    if (names.empty())
        return EntryStatus{EntryType::Directory, 0};
    auto held = hold_folders(m_path, folders_above(names));
    if (!held) {
        if (held.error() == std::errc::no_such_file_or_directory || held.error() == std::errc::not_a_directory)
            return EntryStatus{};
        return std::unexpected(held.error());
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path_below(m_path, names).c_str(), GetFileExInfoStandard, &data)) {
        DWORD code = ::GetLastError();
        if (is_missing(code))
            return EntryStatus{};
        return std::unexpected(error_from(code));
    }
    EntryType type = type_of(data.dwFileAttributes);
    std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return EntryStatus{type, type == EntryType::Regular ? size : 0};
}

std::expected<Handle, std::error_code> TreeWriter::open_for_reading(std::span<const std::string> names) const
{
    auto held = hold_folders(m_path, folders_above(names));
    if (!held)
        return std::unexpected(held.error());
    HANDLE opened = ::CreateFileW(path_below(m_path, names).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    Handle file(reinterpret_cast<NativeHandle>(opened));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(opened, &info))
        return std::unexpected(last_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return std::unexpected(link_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return file;
}

std::expected<std::vector<FolderItem>, std::error_code> TreeWriter::list(std::span<const std::string> names) const
{
    auto held = hold_folders(m_path, names);
    if (!held)
        return std::unexpected(held.error());
    auto entries = win32::list_folder(path_below(m_path, names));
    if (!entries)
        return std::unexpected(entries.error());
    std::vector<FolderItem> items;
    items.reserve(entries->size());
    for (const auto& entry : *entries)
        items.push_back({win32::to_utf8(entry.name), type_of(entry.attributes)});
    return items;
}

std::expected<void, std::error_code> TreeWriter::move(std::span<const std::string> from, TreeWriter& target,
                                                      std::span<const std::string> to)
{
    // A folder held open without delete sharing could not move, nor one below it.
    forget_parent();
    target.forget_parent();
    auto held = hold_folders(m_path, folders_above(from));
    if (!held)
        return std::unexpected(held.error());
    auto into = target.parent_of(to);
    if (!into)
        return std::unexpected(into.error().system);
    // The last name is moved itself: a reparse point there goes as the link it is.
    BOOL moved = ::MoveFileExW(path_below(m_path, from).c_str(), path_below(target.m_path, to).c_str(),
                               MOVEFILE_REPLACE_EXISTING);
    DWORD code = ::GetLastError();
    target.forget_parent();
    if (!moved)
        return std::unexpected(error_from(code));
    return {};
}

std::expected<void, std::error_code> TreeWriter::remove_empty_folder(std::span<const std::string> names)
{
    forget_parent();
    auto held = hold_folders(m_path, folders_above(names));
    if (!held)
        return std::unexpected(held.error());
    std::wstring path = path_below(m_path, names);
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return std::unexpected(last_error());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return std::unexpected(link_error());
    if (!::RemoveDirectoryW(path.c_str()))
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> TreeWriter::sync_folder(std::span<const std::string> names) const
{
    auto held = hold_folders(m_path, names);
    if (!held)
        return std::unexpected(held.error());
    return os::sync_folder(path_below(m_path, names));
}

bool is_in_use(const std::error_code& error)
{
    // A file opened without delete sharing refuses the move with a sharing violation; a
    // mapped or running one may answer "access denied".
    return error == std::errc::device_or_resource_busy || error == std::errc::permission_denied;
}

} // namespace qv::os
