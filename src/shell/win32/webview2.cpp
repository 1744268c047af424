#include "shell/win32/webview2.hpp"

#include <cstdio>

#include "shell/win32/wide_text.hpp"

namespace qv::win32 {

std::string take_co_text(LPWSTR text)
{
    if (!text)
        return {};
    std::string out = narrow(text);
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
