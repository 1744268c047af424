#pragma once

#include <string>
#include <string_view>
#include <system_error>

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

} // namespace qv::os::win32
