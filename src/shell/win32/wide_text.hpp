#pragma once

#include <string>
#include <string_view>

// The shell's texts are UTF-8; Win32 and the web view speak UTF-16. Invalid input becomes
// replacement characters rather than an error: these texts are shown or logged, not
// used as keys.
namespace qv::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

} // namespace qv::win32
