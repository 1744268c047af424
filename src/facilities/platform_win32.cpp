#include <atomic>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include "facilities/platform.hpp"
#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/path.hpp"
#include "os/win32/native.hpp"

// Windows has no openat: each folder from the root down is opened without following a
// reparse point (symbolic link, junction) and held without delete sharing while the
// operation runs, so none of them can be renamed, removed or swapped for a link in the
// meantime, and the full path names what was checked.
namespace qv::facilities::platform {
namespace fs = std::filesystem;
namespace {

using os::NativeHandle;

Failure failed(DWORD code = ::GetLastError()) { return Failure{false, os::win32::error_from(code).message()}; }
Failure failed_text(std::string text) { return Failure{false, std::move(text)}; }
Failure link_met() { return Failure{true, "a link is in the way"}; }

// A name Windows reads as something else (os::is_plain_name) is refused like a link.
bool all_plain(const Beneath& path)
{
    for (const auto& name : path.names) {
        if (!os::is_plain_name(name))
            return false;
    }
    return true;
}

// What the name stands for now, without following it.
struct Entry {
    bool exists = false;
    bool link = false;
    bool folder = false;
    DWORD attributes = 0;
};

std::expected<Entry, Failure> look(const fs::path& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(os::native_path(path).c_str(), GetFileExInfoStandard, &data)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return Entry{};
        return std::unexpected(failed(code));
    }
    DWORD a = data.dwFileAttributes;
    return Entry{true, (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0, (a & FILE_ATTRIBUTE_DIRECTORY) != 0, a};
}

// Opens `path` itself (a reparse point is opened, not followed) without delete sharing.
std::expected<os::Handle, Failure> hold(const fs::path& path, bool follow)
{
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE opened = ::CreateFileW(os::native_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return std::unexpected(failed());
    os::Handle held(reinterpret_cast<NativeHandle>(opened));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(opened, &info))
        return std::unexpected(failed());
    if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return std::unexpected(link_met());
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::unexpected(failed(ERROR_DIRECTORY));
    return held;
}

// The root and the folders above the last name, held; the last name's full path.
struct Held {
    std::vector<os::Handle> folders;
    fs::path target;
};

std::expected<Held, Failure> hold_parents(const Beneath& path)
{
    if (!all_plain(path))
        return std::unexpected(link_met());
    Held held;
    // The root is the configuration's own path, links and all.
    auto root = hold(path.root, true);
    if (!root)
        return std::unexpected(root.error());
    held.folders.push_back(std::move(*root));
    fs::path at = path.root;
    for (std::size_t i = 0; i + 1 < path.names.size(); ++i) {
        at /= os::path_from_utf8(path.names[i]);
        auto folder = hold(at, false);
        if (!folder)
            return std::unexpected(folder.error());
        held.folders.push_back(std::move(*folder));
    }
    held.target = at / os::path_from_utf8(path.names.back());
    return held;
}

std::wstring temporary_name(const std::string& name)
{
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random{std::random_device{}()};
    return os::path_from_utf8("." + name + "." + std::to_string(::GetCurrentProcessId()) + "-"
                              + std::to_string(counter++) + "-" + std::to_string(random() % 1000000) + ".tmp")
        .native();
}

// Removes one entry that is not a folder to descend into: a file, or a link of either
// kind (the link itself). A read-only file goes too, as it would on POSIX.
bool remove_entry(const fs::path& path, const Entry& entry)
{
    return os::win32::remove_entry(os::native_path(path).native(), entry.attributes);
}

// Empties the held folder `dir`; links inside are removed, never entered.
std::expected<void, Failure> empty_folder(const fs::path& dir)
{
    auto listed = os::win32::list_folder(os::native_path(dir).native());
    if (!listed)
        return std::unexpected(Failure{false, listed.error().message()});
    for (const auto& listed_entry : *listed) {
        fs::path child = dir / listed_entry.name;
        auto entry = look(child);
        if (!entry)
            return std::unexpected(entry.error());
        if (!entry->exists)
            continue;
        if (entry->folder && !entry->link) {
            auto held = hold(child, false);
            if (!held)
                return std::unexpected(held.error());
            if (auto emptied = empty_folder(child); !emptied)
                return emptied;
            held->reset(); // a folder held open cannot go
        }
        if (!remove_entry(child, *entry) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
            return std::unexpected(failed());
    }
    return {};
}

} // namespace

Outcome<bool> exists(const Beneath& path)
{
    if (!all_plain(path))
        return std::unexpected(link_met());
    // Only a look: each name as it stands, none followed.
    auto root = look(path.root);
    if (!root)
        return std::unexpected(root.error());
    if (!root->exists)
        return false;
    fs::path at = path.root;
    for (std::size_t i = 0; i < path.names.size(); ++i) {
        at /= os::path_from_utf8(path.names[i]);
        auto entry = look(at);
        if (!entry)
            return std::unexpected(entry.error());
        if (entry->link)
            return std::unexpected(link_met());
        bool last = i + 1 == path.names.size();
        if (!entry->exists || (!last && !entry->folder))
            return false;
    }
    return true;
}

Outcome<std::string> read_file(const Beneath& path)
{
    auto held = hold_parents(path);
    if (!held)
        return std::unexpected(held.error());
    HANDLE opened = ::CreateFileW(os::native_path(held->target).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return std::unexpected(failed());
    os::Handle file(reinterpret_cast<NativeHandle>(opened));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(opened, &info))
        return std::unexpected(failed());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return std::unexpected(link_met());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::unexpected(Failure{false, std::make_error_code(std::errc::is_a_directory).message()});
    if (::GetFileType(opened) != FILE_TYPE_DISK)
        return std::unexpected(failed_text("not a regular file"));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        auto n = os::read_some(file.get(), std::as_writable_bytes(std::span(buffer)));
        if (!n)
            return std::unexpected(Failure{false, n.error().message()});
        if (*n == 0)
            return bytes;
        bytes.append(buffer, *n);
    }
}

Outcome<void> replace_file(const Beneath& path, std::string_view contents)
{
    auto held = hold_parents(path);
    if (!held)
        return std::unexpected(held.error());
    auto old = look(held->target);
    if (!old)
        return std::unexpected(old.error());
    if (old->link)
        return std::unexpected(link_met());

    fs::path folder = held->target.parent_path();
    fs::path temporary;
    os::Handle file;
    for (int attempt = 0; attempt < 16 && !file.is_open(); ++attempt) {
        temporary = folder / temporary_name(path.names.back());
        auto created = os::open_file(temporary, {.access = os::Access::Write, .creation = os::Creation::CreateNew,
                                                 .final_link = os::FinalLink::Refuse});
        if (created)
            file = std::move(*created);
        else if (created.error() != std::errc::file_exists)
            return std::unexpected(Failure{false, created.error().message()});
    }
    if (!file.is_open())
        return std::unexpected(failed(ERROR_FILE_EXISTS));
    auto discard = [&](Failure failure) {
        file.reset();
        ::DeleteFileW(os::native_path(temporary).c_str());
        return std::unexpected(std::move(failure));
    };
    if (auto written = os::write_all(file.get(), contents); !written)
        return discard(Failure{false, written.error().message()});
    if (auto synced = os::sync(file.get()); !synced)
        return discard(Failure{false, synced.error().message()});
    if (auto closed = file.close())
        return discard(Failure{false, closed.message()});
    // Write-through: the rename is on the disk when the call returns.
    if (!::MoveFileExW(os::native_path(temporary).c_str(), os::native_path(held->target).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return discard(failed());
    return {};
}

Outcome<void> make_folder(const Beneath& path)
{
    auto held = hold_parents(path);
    if (!held)
        return std::unexpected(held.error());
    if (!::CreateDirectoryW(os::native_path(held->target).c_str(), nullptr))
        return std::unexpected(failed());
    return {};
}

Outcome<void> make_folders(const Beneath& path)
{
    if (!all_plain(path))
        return std::unexpected(link_met());
    // A failure shows in holding the root below.
    (void)os::create_folders(path.root);
    auto root = hold(path.root, true);
    if (!root)
        return std::unexpected(root.error());
    std::vector<os::Handle> folders;
    folders.push_back(std::move(*root));
    fs::path at = path.root;
    for (const auto& name : path.names) {
        at /= os::path_from_utf8(name);
        if (::CreateDirectoryW(os::native_path(at).c_str(), nullptr)) {
            // The new name is on the disk before anything is written into it. A folder
            // the user may not write to cannot be opened to flush; its name is the system's.
            if (auto synced = os::sync_folder(at.parent_path()); !synced && synced.error() != std::errc::permission_denied)
                return std::unexpected(Failure{false, synced.error().message()});
        } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            return std::unexpected(failed());
        }
        // What stands there now is a folder, and no link.
        auto folder = hold(at, false);
        if (!folder)
            return std::unexpected(folder.error());
        folders.push_back(std::move(*folder));
    }
    return {};
}

Outcome<void> remove_folder(const Beneath& path)
{
    auto held = hold_parents(path);
    if (!held)
        return std::unexpected(held.error());
    auto entry = look(held->target);
    if (!entry)
        return std::unexpected(entry.error());
    if (!entry->exists)
        return std::unexpected(failed(ERROR_FILE_NOT_FOUND));
    if (entry->link)
        return std::unexpected(link_met());
    if (!entry->folder)
        return std::unexpected(failed_text("not a folder"));
    if (!::RemoveDirectoryW(os::native_path(held->target).c_str()))
        return std::unexpected(failed());
    return {};
}

Outcome<void> remove_tree(const Beneath& path)
{
    auto held = hold_parents(path);
    if (!held)
        return std::unexpected(held.error());
    {
        auto folder = hold(held->target, false);
        if (!folder)
            return std::unexpected(folder.error());
        if (auto emptied = empty_folder(held->target); !emptied)
            return emptied;
    }
    if (!::RemoveDirectoryW(os::native_path(held->target).c_str()))
        return std::unexpected(failed());
    return {};
}

Outcome<void> unlink_file(const Beneath& path)
{
    auto held = hold_parents(path);
    if (!held)
        return std::unexpected(held.error());
    auto entry = look(held->target);
    if (!entry)
        return std::unexpected(entry.error());
    if (!entry->exists)
        return std::unexpected(failed(ERROR_FILE_NOT_FOUND));
    if (entry->folder && !entry->link)
        return std::unexpected(Failure{false, std::make_error_code(std::errc::is_a_directory).message()});
    if (!remove_entry(held->target, *entry))
        return std::unexpected(failed());
    return {};
}

} // namespace qv::facilities::platform
