#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace qv::net {

// What one request does about a proxy.
struct ProxyChoice {
    enum class Kind {
        Environment, // no system setting: libcurl's own reading of the proxy variables
        Direct,      // a setting says no proxy, whatever the variables say
        Through,     // a setting names this proxy, whatever the variables say
    };
    Kind kind = Kind::Environment;
    std::string proxy; // for Through: libcurl's form, "http://host:port" or "socks4://host:port"

    bool operator==(const ProxyChoice&) const = default;
};

// The system's proxy for a request of `url`, the settings read afresh on each call. On
// Windows the per-user Internet Settings, a proxy script's answer kept for the run;
// elsewhere the environment alone.
ProxyChoice system_proxy(std::string_view url);

// Sets the transfer up for `choice`. False when libcurl refuses an option.
bool use_proxy(CURL* curl, const ProxyChoice& choice);

// The per-user Internet Settings as stored, apart from where they are read, so the rules
// below hold the same on every build.
struct InternetSettings {
    bool enabled = false;        // ProxyEnable
    std::string server;          // ProxyServer: "host:port", or "http=h:p;https=h:p;socks=h:p"
    std::string bypass;          // ProxyOverride: "a.example;*.corp;<local>"
    std::string auto_config_url; // AutoConfigURL: a proxy script
    bool auto_detect = false;    // "Automatically detect settings": a script found by WPAD
};

// The per-user settings as this system keeps them; on Windows read from the registry,
// elsewhere none.
InternetSettings internet_settings();

// Whether a DefaultConnectionSettings value (the binary one Windows' settings pages
// write) has "Automatically detect settings" on: its flags, the third little-endian
// 32-bit word, hold 8 (PROXY_TYPE_AUTO_DETECT).
bool auto_detect_in_connection_settings(std::string_view blob);

// Windows' order: a proxy script's answer when there is a script (detected, or at
// AutoConfigURL) and it answered, else the manual proxy when it is enabled (the bypass
// list applies to it only), else direct. Only when nothing is set do the environment
// variables decide; detection that found no usable script counts as nothing set, since
// Windows has it on by default. `script_answer` is the script's answer for `url`, nothing
// when there is no script or it could not be run.
ProxyChoice choose_proxy(const InternetSettings& settings, std::string_view url,
                         const std::optional<std::string>& script_answer);

// The proxy a ProxyServer value names for a URL scheme ("http", "https"), nothing for
// direct.
std::optional<std::string> proxy_for_scheme(std::string_view server, std::string_view scheme);

// Whether `host` matches an entry of a ProxyOverride list: `*` stands for any run of
// characters, case does not count, `<local>` stands for every name without a dot.
bool bypasses_proxy(std::string_view host, std::string_view bypass);

// The first usable entry of a proxy script's answer, either as the script gives it
// ("PROXY a:1; SOCKS b:2; DIRECT") or as WinHTTP hands it back ("a:1;b:2"). Nothing
// when no entry is usable.
std::optional<ProxyChoice> proxy_from_script_answer(std::string_view answer);

} // namespace qv::net
