#include "net/proxy.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include <windows.h>
#include <winhttp.h>

#include "os/win32/native.hpp"

namespace qv::net {
namespace {

using os::win32::to_utf8;
using os::win32::to_wide;

constexpr const wchar_t* settings_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* connections_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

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

// A binary value, empty when it is missing or of another type.
std::string read_binary(HKEY key, const wchar_t* name)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_BINARY, nullptr, nullptr, &size) != ERROR_SUCCESS)
            return {};
        std::string value(size, '\0');
        LONG status = ::RegGetValueW(key, nullptr, name, RRF_RT_REG_BINARY, nullptr, value.data(), &size);
        if (status == ERROR_MORE_DATA)
            continue;
        if (status != ERROR_SUCCESS)
            return {};
        value.resize(size);
        return value;
    }
    return {};
}

bool read_auto_detect()
{
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, connections_key, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
        return false;
    Key key(opened);
    return auto_detect_in_connection_settings(read_binary(key.get(), L"DefaultConnectionSettings"));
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
    settings.auto_detect = read_auto_detect();
    return settings;
}

// The scheme and host of `url`, which a proxy script's answer is kept for: scripts
// choose by host, and a request's path must not cost a fetch of the script.
std::optional<std::wstring> origin_of(const std::wstring& url)
{
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) || !parts.lpszHostName)
        return std::nullopt;
    std::wstring origin(parts.lpszScheme, parts.dwSchemeLength);
    origin += L"://";
    origin.append(parts.lpszHostName, parts.dwHostNameLength);
    origin += L':' + std::to_wstring(parts.nPort);
    return origin;
}

// Proxy scripts, run by WinHTTP, which fetches them itself. One session for the run, and
// each answer (a failure too) kept for the run per script and origin: a script is fetched
// and run once, not before every request, and a script server that never answers holds
// one request of the run, not each. Never freed: workers are not joined at exit.
class Scripts {
public:
    static Scripts& instance()
    {
        static auto* scripts = new Scripts;
        return *scripts;
    }

    // The script's answer for `url`; nothing when it cannot be fetched or run, or names
    // nothing for the URL: the manual settings apply then.
    std::optional<std::string> answer(const InternetSettings& settings, std::string_view url)
    {
        std::wstring wide_url = to_wide(url);
        auto origin = origin_of(wide_url);
        if (!origin)
            return std::nullopt;
        std::wstring key = (settings.auto_detect ? L"detect\n" : L"\n") + to_wide(settings.auto_config_url) + L'\n'
            + *origin;
        // Held while the script runs, so requests that ask at once cause one fetch.
        std::lock_guard lock(m_mutex);
        if (auto found = m_answers.find(key); found != m_answers.end())
            return found->second;
        auto fresh = evaluate(settings, wide_url);
        m_answers.emplace(std::move(key), fresh);
        return fresh;
    }

private:
    std::optional<std::string> evaluate(const InternetSettings& settings, const std::wstring& url)
    {
        if (!m_session) {
            m_session.reset(::WinHttpOpen(L"Quorvale", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                          WINHTTP_NO_PROXY_BYPASS, 0));
            if (!m_session)
                return std::nullopt;
            // A script server that never answers must not hold the run for long.
            constexpr int limit_ms = 5000;
            ::WinHttpSetTimeouts(m_session.get(), limit_ms, limit_ms, limit_ms, limit_ms);
        }
        std::wstring script = to_wide(settings.auto_config_url);
        WINHTTP_AUTOPROXY_OPTIONS options{};
        // Both set: WinHTTP tries detection first, then the script's address, as Windows does.
        if (settings.auto_detect) {
            options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        if (!script.empty()) {
            options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = script.c_str();
        }
        WINHTTP_PROXY_INFO info{};
        BOOL ok = ::WinHttpGetProxyForUrl(m_session.get(), url.c_str(), &options, &info);
        if (!ok && ::GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
            // A script server inside a domain may ask who is asking: the user's own logon.
            options.fAutoLogonIfChallenged = TRUE;
            ok = ::WinHttpGetProxyForUrl(m_session.get(), url.c_str(), &options, &info);
        }
        if (!ok)
            return std::nullopt;
        GlobalText proxy(info.lpszProxy);
        GlobalText bypass(info.lpszProxyBypass);
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy)
            return to_utf8(proxy.get());
        return std::string("DIRECT");
    }

    std::mutex m_mutex;
    Internet m_session;
    std::map<std::wstring, std::optional<std::string>> m_answers;
};

} // namespace

// The settings are read on every request rather than kept: a read costs microseconds
// next to the request it serves, and a player who changes them sees them at the next
// request, as with every other program of theirs (a changed script address is a new
// script). The values themselves are read, not WinHTTP's current-user call: under wine
// that reads only the binary DefaultConnectionSettings, which a tool writing the values
// leaves as it was.
ProxyChoice system_proxy(std::string_view url)
{
    InternetSettings settings = read_settings();
    std::optional<std::string> answer;
    if (settings.auto_detect || !settings.auto_config_url.empty())
        answer = Scripts::instance().answer(settings, url);
    return choose_proxy(settings, url, answer);
}

InternetSettings internet_settings() { return read_settings(); }

} // namespace qv::net
