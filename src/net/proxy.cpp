#include "net/proxy.hpp"

#include <charconv>
#include <memory>
#include <vector>

#include "text/ascii.hpp"

namespace qv::net {
namespace {

// Entries of the settings' lists: ";" between them, and blanks, which no entry contains.
std::vector<std::string_view> entries(std::string_view list)
{
    std::vector<std::string_view> out;
    constexpr std::string_view separators = "; \t\r\n";
    std::size_t at = 0;
    while (at < list.size()) {
        auto end = list.find_first_of(separators, at);
        if (end == std::string_view::npos)
            end = list.size();
        if (end > at)
            out.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

bool is_host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
        || c == '_';
}

bool is_ipv6_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "[scheme://]host[:port][/]" as libcurl's proxy URL; `scheme` when the text names none.
// Nothing for what is not a proxy address, so a typing error in the settings cannot
// smuggle a path, credentials or a second URL into the option.
std::optional<std::string> proxy_address(std::string_view text, std::string_view scheme)
{
    text = text::trim(text);
    if (auto sep = text.find("://"); sep != std::string_view::npos) {
        scheme = text.substr(0, sep);
        text = text.substr(sep + 3);
    }
    std::string kind = text::ascii_lower(scheme);
    if (kind == "socks")
        kind = "socks4"; // what Windows speaks for a "socks=" entry
    if (kind != "http" && kind != "socks4" && kind != "socks4a" && kind != "socks5" && kind != "socks5h")
        return std::nullopt;
    if (!text.empty() && text.back() == '/')
        text.remove_suffix(1);

    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        host = text.substr(0, close + 1);
        for (char c : host.substr(1, host.size() - 2))
            if (!is_ipv6_char(c))
                return std::nullopt;
        rest = text.substr(close + 1);
    } else {
        auto colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
        if (host.empty())
            return std::nullopt;
        for (char c : host)
            if (!is_host_char(c))
                return std::nullopt;
    }
    // libcurl would take 1080 for a missing port; Windows takes 80 for an HTTP proxy.
    unsigned port = kind == "http" ? 80 : 1080;
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() == 1)
            return std::nullopt;
        auto digits = rest.substr(1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (error != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535)
            return std::nullopt;
    }
    return kind + "://" + std::string(host) + ":" + std::to_string(port);
}

bool glob_matches(std::string_view pattern, std::string_view text)
{
    // Iterative '*' matching: back up to the last star on a mismatch.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && text::ascii_lower(pattern[p]) == text::ascii_lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> url_parts(std::string_view url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), part, &value, 0) != CURLUE_OK)
            return std::nullopt;
        *out = value;
        curl_free(value);
    }
    return parts;
}

} // namespace

std::optional<std::string> proxy_for_scheme(std::string_view server, std::string_view scheme)
{
    auto all = entries(server);
    bool per_scheme = false;
    for (auto entry : all)
        per_scheme = per_scheme || entry.find('=') != std::string_view::npos;
    if (!per_scheme) {
        for (auto entry : all)
            if (auto address = proxy_address(entry, "http"))
                return address;
        return std::nullopt;
    }
    // The scheme's own entry first; then an entry that names no scheme, which the plain
    // form gives every scheme; then a SOCKS proxy, which Windows uses for any scheme
    // without an HTTP proxy of its own.
    std::optional<std::string> unnamed, socks;
    for (auto entry : all) {
        auto equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (!unnamed)
                unnamed = proxy_address(entry, "http");
            continue;
        }
        auto name = entry.substr(0, equals);
        auto value = entry.substr(equals + 1);
        if (text::ascii_iequals(name, scheme)) {
            if (auto address = proxy_address(value, "http"))
                return address;
        } else if (text::ascii_iequals(name, "socks") && !socks) {
            socks = proxy_address(value, "socks4");
        }
    }
    return unnamed ? unnamed : socks;
}

bool bypasses_proxy(std::string_view host, std::string_view bypass)
{
    for (auto entry : entries(bypass)) {
        if (text::ascii_iequals(entry, "<local>")) {
            if (host.find('.') == std::string_view::npos)
                return true;
        } else if (glob_matches(entry, host)) {
            return true;
        }
    }
    return false;
}

std::optional<ProxyChoice> proxy_from_script_answer(std::string_view answer)
{
    std::size_t at = 0;
    while (at <= answer.size()) {
        auto end = answer.find(';', at);
        if (end == std::string_view::npos)
            end = answer.size();
        auto entry = text::trim(answer.substr(at, end - at));
        at = end + 1;
        if (entry.empty())
            continue;
        auto blank = entry.find_first_of(" \t");
        auto word = entry.substr(0, blank);
        auto rest = blank == std::string_view::npos ? std::string_view{} : text::trim(entry.substr(blank));
        if (text::ascii_iequals(word, "DIRECT") && rest.empty())
            return ProxyChoice{ProxyChoice::Kind::Direct, {}};
        std::optional<std::string> address;
        if (text::ascii_iequals(word, "PROXY") || text::ascii_iequals(word, "HTTP"))
            address = proxy_address(rest, "http");
        else if (text::ascii_iequals(word, "SOCKS") || text::ascii_iequals(word, "SOCKS4"))
            address = proxy_address(rest, "socks4");
        else if (text::ascii_iequals(word, "SOCKS5"))
            address = proxy_address(rest, "socks5");
        else if (text::ascii_iequals(word, "HTTPS"))
            continue; // TLS to the proxy itself: not what this client speaks
        else if (rest.empty())
            address = proxy_address(word, "http"); // WinHTTP's form: bare addresses
        if (address)
            return ProxyChoice{ProxyChoice::Kind::Through, *address};
    }
    return std::nullopt;
}

ProxyChoice choose_proxy(const InternetSettings& settings, std::string_view url,
                         const std::optional<std::string>& script_answer)
{
    if (script_answer) {
        if (auto choice = proxy_from_script_answer(*script_answer))
            return *choice;
    }
    if (!settings.enabled && settings.auto_config_url.empty())
        return {};
    ProxyChoice direct{ProxyChoice::Kind::Direct, {}};
    if (!settings.enabled)
        return direct;
    auto parts = url_parts(url);
    if (!parts || bypasses_proxy(parts->host, settings.bypass))
        return direct;
    auto proxy = proxy_for_scheme(settings.server, parts->scheme);
    return proxy ? ProxyChoice{ProxyChoice::Kind::Through, *proxy} : direct;
}

bool auto_detect_in_connection_settings(std::string_view blob)
{
    constexpr std::size_t flags_at = 8;
    constexpr unsigned auto_detect = 0x08;
    if (blob.size() < flags_at + 4)
        return false;
    return (static_cast<unsigned char>(blob[flags_at]) & auto_detect) != 0;
}

bool use_proxy(CURL* curl, const ProxyChoice& choice)
{
    switch (choice.kind) {
    case ProxyChoice::Kind::Environment:
        return true;
    case ProxyChoice::Kind::Direct:
        // An empty proxy is libcurl's "none", stronger than any variable.
        return curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK;
    case ProxyChoice::Kind::Through:
        // An empty no-proxy list keeps a no_proxy variable from undoing the setting.
        return curl_easy_setopt(curl, CURLOPT_PROXY, choice.proxy.c_str()) == CURLE_OK
            && curl_easy_setopt(curl, CURLOPT_NOPROXY, "") == CURLE_OK;
    }
    return false;
}

} // namespace qv::net
