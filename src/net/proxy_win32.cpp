#include "net/proxy.hpp"

#include <memory>
#include <type_traits>

#include <windows.h>
#include <winhttp.h>

#include "os/win32/native.hpp"

namespace qv::net {
namespace {

using os::win32::to_utf8;
using os::win32::to_wide;

constexpr const wchar_t* settings_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct KeyCloser {
    void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

struct InternetCloser {
    void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

struct GlobalFreer {
    void operator()(wchar_t* text) const { ::GlobalFree(text); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreer>;

// A text value, empty when it is missing or of another type. Asks again when the value
// grew between the two reads.
std::string read_text(HKEY key, const wchar_t* name)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
            return {};
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        LONG status = ::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &size);
        if (status == ERROR_MORE_DATA)
            continue;
        if (status != ERROR_SUCCESS)
            return {};
        value.resize(size / sizeof(wchar_t));
        while (!value.empty() && value.back() == L'\0')
            value.pop_back();
        return to_utf8(value);
    }
    return {};
}

InternetSettings read_settings()
{
    InternetSettings settings;
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, settings_key, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
        return settings;
    Key key(opened);
    DWORD enabled = 0;
    DWORD size = sizeof(enabled);
    // Some tools write the flag as four binary bytes; Windows reads both.
    if (::RegGetValueW(key.get(), nullptr, L"ProxyEnable", RRF_RT_DWORD, nullptr, &enabled, &size) == ERROR_SUCCESS)
        settings.enabled = enabled != 0;
    settings.server = read_text(key.get(), L"ProxyServer");
    settings.bypass = read_text(key.get(), L"ProxyOverride");
    settings.auto_config_url = read_text(key.get(), L"AutoConfigURL");
    return settings;
}

// The script's answer for `url`, run by WinHTTP, which fetches the script itself.
// Nothing when the script cannot be fetched or run: the manual settings apply then.
std::optional<std::string> script_answer(const std::string& script_url, std::string_view url)
{
    Internet session(::WinHttpOpen(L"Quorvale", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        return std::nullopt;
    // A script server that never answers must not hold every request for long.
    constexpr int limit_ms = 5000;
    ::WinHttpSetTimeouts(session.get(), limit_ms, limit_ms, limit_ms, limit_ms);

    std::wstring wide_script = to_wide(script_url);
    std::wstring wide_url = to_wide(url);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = wide_script.c_str();
    WINHTTP_PROXY_INFO info{};
    BOOL ok = ::WinHttpGetProxyForUrl(session.get(), wide_url.c_str(), &options, &info);
    if (!ok && ::GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        // A script server inside a domain may ask who is asking: the user's own logon.
        options.fAutoLogonIfChallenged = TRUE;
        ok = ::WinHttpGetProxyForUrl(session.get(), wide_url.c_str(), &options, &info);
    }
    if (!ok)
        return std::nullopt;
    GlobalText proxy(info.lpszProxy);
    GlobalText bypass(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy)
        return to_utf8(proxy.get());
    return std::string("DIRECT");
}

} // namespace

// Read on every request rather than cached: a read costs microseconds next to the
// request it serves, and a player who changes the settings sees them at the next
// request, as with every other program of theirs. The values themselves are read, not
// WinHTTP's current-user call: under wine that reads only the binary
// DefaultConnectionSettings, which a tool writing the values leaves as it was.
ProxyChoice system_proxy(std::string_view url)
{
    InternetSettings settings = read_settings();
    std::optional<std::string> answer;
    if (!settings.auto_config_url.empty())
        answer = script_answer(settings.auto_config_url, url);
    return choose_proxy(settings, url, answer);
}

} // namespace qv::net
