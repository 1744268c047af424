#include "facilities/scope.hpp"

#include <memory>

#include <curl/curl.h>

#include "os/entries.hpp"
#include "os/path.hpp"
#include "text/ascii.hpp"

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

bool is_host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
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

std::optional<std::vector<std::string>> names_below(const fs::path& root, const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return std::nullopt;
    auto normal_root = normal_absolute(root);
    auto normal = normal_absolute(os::path_from_utf8(path));
    if (!normal_root || !normal)
        return std::nullopt;
    auto it = normal->begin();
    for (const auto& part : *normal_root) {
        if (it == normal->end() || *it != part)
            return std::nullopt;
        ++it;
    }
    std::vector<std::string> names;
    for (; it != normal->end(); ++it)
        names.push_back(os::path_to_utf8(*it));
    if (names.empty())
        return std::nullopt;
    return names;
}

bool path_in_scope(const fs::path& root, const std::string& path)
{
    auto names = names_below(root, path);
    if (!names)
        return false;
    fs::path at = root;
    for (const auto& name : *names) {
        at /= os::path_from_utf8(name);
        auto status = os::entry_status(at, os::FinalLink::Refuse);
        if (!status || status->type == os::EntryType::Link)
            return false;
        if (status->type == os::EntryType::None)
            return true;
    }
    return true;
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
    std::string name = text::ascii_lower(*host);
    for (char c : name) {
        if (!is_host_char(c))
            return false;
    }
    if (name.find("..") != std::string::npos || name.starts_with('.'))
        return false;
    std::string suffix = "." + text::ascii_lower(domain);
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
