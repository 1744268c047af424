#include "facilities/http.hpp"

#include <memory>
#include <string_view>

#include <curl/curl.h>

#include "facilities/scope.hpp"
#include "net/trust.hpp"

namespace qv::facilities {
namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool is_token(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

bool is_field_value(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool same_name(std::string_view a, std::string_view b)
{
    return lower(std::string(a)) == lower(std::string(b));
}

struct Sink {
    std::string body;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * count;
    if (sink->body.size() + bytes > http_max_body) {
        sink->too_large = true;
        return 0;
    }
    try {
        sink->body.append(data, bytes);
    } catch (...) {
        return 0; // no exception may cross libcurl
    }
    return bytes;
}

struct Hop {
    HttpResponse response;
    std::string location; // absolute, empty when the answer is no redirect
};

using Clock = std::chrono::steady_clock;

std::expected<Hop, std::string> send_once(const HttpRequest& request, const std::string& url,
                                          const std::string& extra_ca_pem,
                                          std::optional<Clock::time_point> deadline)
{
    long time_limit_ms = 0; // none
    if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0)
            return std::unexpected(http_timeout_text(*request.timeout));
        time_limit_ms = static_cast<long>(left);
    }
    Url parsed(curl_url(), curl_url_cleanup);
    Easy curl(curl_easy_init(), curl_easy_cleanup);
    Slist headers(nullptr, curl_slist_free_all);
    if (!parsed || !curl)
        return std::unexpected(std::string("out of memory"));
    // The transfer uses the very parse that the scope check saw.
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::unexpected(url_refusal(url));

    bool has_content_type = false;
    auto add_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown)
            return false;
        (void)headers.release();
        headers.reset(grown);
        return true;
    };
    bool ok = true;
    for (const auto& [name, value] : request.headers) {
        has_content_type = has_content_type || same_name(name, "content-type");
        // "name;" is libcurl's way to send a header with an empty value.
        ok = ok && add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // No header of libcurl's own choosing: no form content type, no 100-continue wait.
    if (request.body && !has_content_type)
        ok = ok && add_header("Content-Type:");
    ok = ok && add_header("Expect:");
    if (!ok)
        return std::unexpected(std::string("out of memory"));

    Sink sink;
    char error[CURL_ERROR_SIZE] = {};
    auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(curl.get(), option, value) == CURLE_OK; };
    ok = set(CURLOPT_CURLU, parsed.get()) && set(CURLOPT_PROTOCOLS_STR, "https")
        && set(CURLOPT_FOLLOWLOCATION, 0L) && set(CURLOPT_NOSIGNAL, 1L)
        && set(CURLOPT_ERRORBUFFER, error) && set(CURLOPT_HTTPHEADER, headers.get())
        && set(CURLOPT_WRITEFUNCTION, on_body) && set(CURLOPT_WRITEDATA, &sink)
        && set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()))
        && set(CURLOPT_LOW_SPEED_LIMIT, 1L)
        && set(CURLOPT_LOW_SPEED_TIME, static_cast<long>((request.stall_timeout.count() + 999) / 1000))
        && set(CURLOPT_TIMEOUT_MS, time_limit_ms);
    if (ok && request.method == "HEAD")
        ok = set(CURLOPT_NOBODY, 1L);
    else if (ok)
        ok = set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (ok && request.body && request.method != "HEAD") {
        ok = set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()))
            && set(CURLOPT_POSTFIELDS, request.body->data());
    }
    ok = ok && net::use_trust(curl.get(), extra_ca_pem);
    if (!ok)
        return std::unexpected(std::string("the request cannot be set up"));

    CURLcode code = curl_easy_perform(curl.get());
    if (sink.too_large)
        return std::unexpected(std::string("the response is too large"));
    // libcurl's clock may fire the time limit a few milliseconds before ours.
    if (code == CURLE_OPERATION_TIMEDOUT && deadline && Clock::now() + std::chrono::milliseconds(100) >= *deadline)
        return std::unexpected(http_timeout_text(*request.timeout));
    if (code != CURLE_OK)
        return std::unexpected("request failed: " + std::string(error[0] ? error : curl_easy_strerror(code)));

    Hop hop;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &hop.response.status);
    for (curl_header* header = nullptr;
         (header = curl_easy_nextheader(curl.get(), CURLH_HEADER, -1, header)) != nullptr;) {
        hop.response.headers.emplace_back(lower(header->name), header->value);
    }
    hop.response.body = std::move(sink.body);
    char* location = nullptr;
    if (curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        hop.location = location;
    return hop;
}

} // namespace

std::string http_timeout_text(std::chrono::milliseconds timeout)
{
    return "request timed out after " + std::to_string(timeout.count()) + " ms";
}

std::expected<HttpResponse, std::string> http_request(HttpRequest request, const std::string& extra_ca_pem)
{
    if (!net::curl_ready())
        return std::unexpected(std::string("the HTTP client cannot start"));
    if (!is_token(request.method))
        return std::unexpected("invalid HTTP method: " + request.method);
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_field_value(value))
            return std::unexpected("invalid header: " + name);
    }

    std::optional<Clock::time_point> deadline;
    if (request.timeout)
        deadline = Clock::now() + *request.timeout;
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        if (!url_in_scope(request.scope_domain, url))
            return std::unexpected(url_refusal(url));
        auto hop = send_once(request, url, extra_ca_pem, deadline);
        if (!hop)
            return std::unexpected(hop.error());
        long status = hop->response.status;
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect || hop->location.empty())
            return std::move(hop->response);
        if (redirects == http_max_redirects)
            return std::unexpected(std::string("too many redirects"));
        // As browsers do: a 303, and a 301 or 302 after a POST, go on as a GET
        // without the body and the headers that described it.
        bool to_get = (status == 303 && request.method != "HEAD")
            || ((status == 301 || status == 302) && request.method == "POST");
        if (to_get) {
            request.method = "GET";
            request.body.reset();
            std::erase_if(request.headers, [](const auto& header) {
                return same_name(header.first, "content-type") || same_name(header.first, "content-length");
            });
        }
        url = std::move(hop->location);
    }
}

} // namespace qv::facilities
