#include "shell/win32/webview2.hpp"

#include <cstdio>

#include "os/win32/native.hpp"

namespace qv::win32 {

std::string take_co_text(LPWSTR text)
{
    if (!text)
        return {};
    std::string out = os::win32::to_utf8(text);
    CoTaskMemFree(text);
    return out;
}

std::string hresult_text(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(result));
    return text;
}

} // namespace qv::win32
