#include "facilities/scope.hpp"

#include <memory>

#include <curl/curl.h>

namespace qv::facilities {
namespace fs = std::filesystem;
namespace {

// Absolute and lexically normal, without a trailing separator.
std::optional<fs::path> normal_absolute(const fs::path& path)
{
    fs::path absolute = path;
    if (!absolute.is_absolute()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec)
            return std::nullopt;
        absolute = cwd / path;
    }
    fs::path normal = absolute.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

bool strictly_below(const fs::path& root, const fs::path& path)
{
    auto it = path.begin();
    for (const auto& part : root) {
        if (it == path.end() || *it != part)
            return false;
        ++it;
    }
    return it != path.end();
}

// The real location of a normal absolute path: its longest existing prefix with every
// link resolved, then the rest unchanged. A dangling link or an unreadable folder
// gives nothing, so it is refused rather than guessed at.
std::optional<fs::path> resolve_existing(const fs::path& path)
{
    fs::path existing = path;
    fs::path rest;
    for (;;) {
        std::error_code ec;
        fs::file_status status = fs::symlink_status(existing, ec);
        if (status.type() != fs::file_type::not_found) {
            if (ec)
                return std::nullopt;
            break;
        }
        if (existing == existing.root_path())
            return std::nullopt;
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    std::error_code ec;
    fs::path real = fs::canonical(existing, ec);
    if (ec)
        return std::nullopt;
    return rest.empty() ? real : real / rest;
}

bool is_host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK)
        return std::nullopt;
    CurlText text(raw);
    return std::string(text.get());
}

} // namespace

std::optional<fs::path> scoped_path(const fs::path& root, const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return std::nullopt;
    auto normal_root = normal_absolute(root);
    auto normal = normal_absolute(path);
    if (!normal_root || !normal || !strictly_below(*normal_root, *normal))
        return std::nullopt;
    auto real_root = resolve_existing(*normal_root);
    auto real = resolve_existing(*normal);
    if (!real_root || !real || !strictly_below(*real_root, *real))
        return std::nullopt;
    return normal;
}

bool path_in_scope(const fs::path& root, const std::string& path)
{
    return scoped_path(root, path).has_value();
}

bool url_in_scope(std::string_view domain, const std::string& url)
{
    // libcurl takes a backslash as part of the user-info where a browser reads a
    // path separator; no honest URL of ours has one, or a control character.
    for (char c : url) {
        if (c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    }
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    if (url_part(parsed.get(), CURLUPART_SCHEME) != "https")
        return false;
    if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD))
        return false;
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (!host)
        return false;
    // Plain ASCII names only: an IDN or an address never names one of our hosts,
    // and a trailing dot or an empty label fails the suffix test below.
    std::string name = lower_ascii(*host);
    for (char c : name) {
        if (!is_host_char(c))
            return false;
    }
    if (name.find("..") != std::string::npos || name.starts_with('.'))
        return false;
    std::string suffix = "." + lower_ascii(domain);
    return domain.size() > 0 && name.size() > suffix.size() && name.ends_with(suffix);
}

std::string path_refusal(const std::string& path)
{
    return "path not allowed on the configured scope: " + path;
}

std::string url_refusal(const std::string& url)
{
    return "url not allowed on the configured scope: " + url;
}

} // namespace qv::facilities
