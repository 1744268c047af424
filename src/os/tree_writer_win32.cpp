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

} // namespace qv::os
