#include "os/shell_open.hpp"

#include <algorithm>
#include <string_view>

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "os/win32/native.hpp"

namespace qv::os {
namespace {

// ShellExecuteW's answers of 32 and below are its error codes.
std::string shell_error(INT_PTR code)
{
    switch (code) {
    case 0:
    case SE_ERR_OOM: return "out of memory";
    case SE_ERR_FNF: return "the file was not found";
    case SE_ERR_PNF: return "the path was not found";
    case SE_ERR_ACCESSDENIED: return "access was denied";
    case SE_ERR_NOASSOC: return "no program is associated with the file";
    case SE_ERR_ASSOCINCOMPLETE: return "the file association is incomplete";
    case SE_ERR_SHARE: return "a sharing violation occurred";
    case SE_ERR_DDEBUSY:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDETIMEOUT: return "the DDE transaction failed";
    case SE_ERR_DLLNOTFOUND: return "a library was not found";
    case ERROR_BAD_FORMAT: return "the program is not a valid Windows program";
    default: return "ShellExecute failed with code " + std::to_string(code);
    }
}

// "C:/game/x.exe", "//server/share/x": the page's absolute paths. A bare name is left
// to the shell's own search, and a URL ("https:", "mailto:") to its handler.
bool is_absolute_path(std::string_view target)
{
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    bool drive = target.size() >= 3 && target[1] == ':' && separator(target[2]);
    bool share = target.size() >= 2 && separator(target[0]) && separator(target[1]);
    return drive || share;
}

// "https:", "mailto:", "steam:": a scheme of two or more letters before the colon. One
// letter is a drive ("C:").
bool is_url(std::string_view target)
{
    auto colon = target.find(':');
    if (colon == std::string_view::npos || colon < 2)
        return false;
    auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    return std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char);
}

} // namespace

std::expected<void, std::string> shell_open(const std::string& target)
{
    // Some handlers are COM objects; the call may come from any worker thread.
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // The shell's handlers and the program it starts get the path as given, and neither
    // is documented to take the long-path prefix, so a path goes full but without it
    // (native_path's form, less "\\?\"): a game that installs deeper than 260
    // characters does not start from here.
    std::wstring wide = win32::to_wide(target);
    std::wstring folder;
    if (is_absolute_path(target) || (!is_url(target) && target.find_first_of("/\\") != std::string::npos)) {
        // ShellExecuteW does not read "/" as a separator everywhere the file API does
        // ("bin/game.exe", "/Games/x.exe"), and a relative path would be read from the
        // working folder given below, so the path goes full; a URL keeps its slashes.
        wide = win32::full_path(std::move(wide));
        // Without a folder the program would get the launcher's (from a shortcut, the
        // launcher's install folder), and games read their data by relative paths.
        folder = wide.substr(0, wide.find_last_of(L'\\'));
        if (folder.size() == 2 && folder[1] == L':')
            folder += L'\\';
    }
    // A bare name is left to the shell's search, which looks in the current folder first.
    auto answer = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr,
                                                            folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL));
    if (SUCCEEDED(com))
        ::CoUninitialize();
    if (answer <= 32)
        return std::unexpected(shell_error(answer));
    return {};
}

} // namespace qv::os
