#include "shell/fatal.hpp"

#include <windows.h>

#include "os/path.hpp"
#include "shell/win32/missing_runtime.hpp"

namespace qv {

void report_fatal(const std::string& text)
{
    // Seen only when the output is redirected: the program has no console.
    std::string line = "Quorvale could not start: " + text + "\n";
    HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ::WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    // The one failure the player can fix alone: offer the way to the runtime.
    if (text == win32::missing_runtime_text()) {
        win32::offer_runtime_download();
        return;
    }
    std::wstring message = os::path_from_utf8("Quorvale could not start.\n\n" + text).native();
    ::MessageBoxW(nullptr, message.c_str(), L"Quorvale", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

} // namespace qv
