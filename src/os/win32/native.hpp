#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <windows.h>

#include "os/handle.hpp"

// For Win32 implementation files only: the HANDLE inside a handle, Win32 errors as error
// codes, and the one UTF-8 <-> UTF-16 conversion every wide call goes through.
namespace qv::os::win32 {

inline HANDLE native(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
inline NativeHandle from_native(HANDLE handle)
{
    // GetStdHandle answers NULL for a stream the process does not have.
    return handle == nullptr ? no_handle : reinterpret_cast<NativeHandle>(handle);
}

// The errors callers test for (missing, exists, denied, full) as their portable
// conditions, so `ec == std::errc::no_such_file_or_directory` holds on both systems;
// any other code keeps its Win32 number.
std::error_code error_from(DWORD code);
inline std::error_code last_error() { return error_from(::GetLastError()); }

// Invalid sequences become U+FFFD: a path made of them names no file rather than another.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// The path from the current folder, "/" read as "\", "." and ".." resolved, without the
// long-path prefix that native_path() adds: for the shell, which does not take it.
std::wstring full_path(std::wstring path);

// The names in a folder (without "." and ".."), each with its attributes, as the folder
// lists them: no reparse point is followed. `folder` is a native_path() form.
struct FolderEntry {
    std::wstring name;
    DWORD attributes = 0;
};
std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::wstring& folder);

// How much of a native_path() form is its root ("\\?\C:\", "\\?\UNC\server\share\").
std::size_t root_length(std::wstring_view path);

// `name` inside `folder`, with one separator between.
std::wstring joined(std::wstring_view folder, std::wstring_view name);

// Removes a file, an empty folder or a link itself, given what the listing said of it;
// a read-only file goes too, as it would on POSIX. False with the cause in GetLastError.
bool remove_entry(const std::wstring& path, DWORD attributes);

} // namespace qv::os::win32
