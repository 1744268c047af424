/*
 * Sends an HTTPS request and follows its redirects, one transfer per hop. `http_request` checks
 * the method and headers once, then loops: it checks the URL's scope, lets `send_once` do the
 * transfer, and returns the answer or moves on to the next URL. Each hop gets a new curl handle,
 * so only the request, the URL and the common deadline carry over.
 */
#include "facilities/http.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "facilities/scope.hpp"
#include "net/easy.hpp"
#include "net/trust.hpp"
#include "text/ascii.hpp"

namespace qv::facilities {
namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Spaces, colons and control characters fail, so neither a method nor a header name can end its
// part of the line early.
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
    // A line break would start another header, and a NUL would cut the C string given to libcurl.
    // The length 3 is needed because the literal would otherwise stop at its NUL.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}


// Filled by `on_body` through the user pointer. The flag lets `send_once` tell the size limit from
// other write errors.
struct Sink {
    std::string body;
    bool too_large = false;
};

// libcurl may call this many times for one body; a return other than the number of bytes offered
// aborts the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * count;
    // Checked before appending, so the body never grows past the limit; exactly 67108864 bytes
    // still pass.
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

// Expects a URL that has passed the scope check. `deadline` is set only from `request.timeout`, so
// the timeout has a value wherever a deadline is tested first.
std::expected<Hop, std::string> send_once(const HttpRequest& request, const std::string& url,
                                          std::optional<Clock::time_point> deadline)
{
    // Earlier hops may have used up the time, in which case no further transfer is begun.
    if (deadline && *deadline <= Clock::now())
        return std::unexpected(http_timeout_text(*request.timeout));
    // Declared before `curl` and so destroyed after it, because the transfer reads this parsed URL
    // through CURLOPT_CURLU.
    Url parsed(curl_url(), curl_url_cleanup);
    auto curl = net::Easy::create(url);
    if (!parsed || !curl)
        return std::unexpected(std::string("out of memory"));
    // The transfer uses the very parse that the scope check saw.
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::unexpected(url_refusal(url));

    bool has_content_type = false;
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.headers) {
        has_content_type = has_content_type || text::ascii_iequals(name, "content-type");
        // "name;" is libcurl's way to send a header with an empty value.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // No header of libcurl's own choosing: no form content type, no 100-continue wait.
    if (request.body && !has_content_type)
        lines.emplace_back("Content-Type:");
    // In libcurl's list a name with a bare colon removes that header, while the semicolon form
    // above sends it empty.
    lines.emplace_back("Expect:");
    if (!curl->set_headers(lines))
        return std::unexpected(std::string("out of memory"));

    Sink sink;
    auto set = [&](CURLoption option, auto value) { return curl->set(option, value); };
    bool ok = set(CURLOPT_CURLU, parsed.get()) && set(CURLOPT_PROTOCOLS_STR, "https")
        && set(CURLOPT_FOLLOWLOCATION, 0L)
        && set(CURLOPT_WRITEFUNCTION, on_body) && set(CURLOPT_WRITEDATA, &sink);
    if (ok && !curl->set_time_limits(request.connect_timeout, request.stall_timeout, deadline)) {
        // The deadline can pass during the setup; the clock is read again so that the page sees a
        // timeout and not a setup error.
        if (deadline && *deadline <= Clock::now())
            return std::unexpected(http_timeout_text(*request.timeout));
        ok = false;
    }
    // HEAD needs NOBODY: as a mere custom method name, it would leave libcurl waiting for a body
    // that does not come.
    if (ok && request.method == "HEAD")
        ok = set(CURLOPT_NOBODY, 1L);
    else if (ok)
        ok = set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (ok && request.body && request.method != "HEAD") {
        // The explicit size lets the body hold NUL bytes. libcurl does not copy POSTFIELDS, so
        // `request.body` must stay unchanged until `perform` returns.
        ok = set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()))
            && set(CURLOPT_POSTFIELDS, request.body->data());
    }
    if (!ok)
        return std::unexpected(std::string("the request cannot be set up"));

    CURLcode code = curl->perform();
    // Tested before the general code, since the abort by `on_body` also arrives as a failed
    // transfer and would get a vaguer text.
    if (sink.too_large)
        return std::unexpected(std::string("the response is too large"));
    if (curl->deadline_passed(code))
        return std::unexpected(http_timeout_text(*request.timeout));
    if (code != CURLE_OK)
        return std::unexpected("request failed: " + curl->cause(code));

    Hop hop;
    curl_easy_getinfo(curl->get(), CURLINFO_RESPONSE_CODE, &hop.response.status);
    // The -1 selects the last response in the handle. A repeated name, such as set-cookie, gives
    // one entry for each occurrence.
    for (curl_header* header = nullptr;
         (header = curl_easy_nextheader(curl->get(), CURLH_HEADER, -1, header)) != nullptr;) {
        hop.response.headers.emplace_back(text::ascii_lower(header->name), header->value);
    }
    hop.response.body = std::move(sink.body);
    // libcurl resolves a relative Location against the URL just sent. It owns the returned text,
    // hence the copy.
    char* location = nullptr;
    if (curl_easy_getinfo(curl->get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        hop.location = location;
    return hop;
}

} // namespace

std::string http_timeout_text(std::chrono::milliseconds timeout)
{
    return "request timed out after " + std::to_string(timeout.count()) + " ms";
}

std::expected<HttpResponse, std::string> http_request(HttpRequest request)
{
    if (!net::curl_ready())
        return std::unexpected(std::string("the HTTP client cannot start"));
    if (!is_token(request.method))
        return std::unexpected("invalid HTTP method: " + request.method);
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_field_value(value))
            return std::unexpected("invalid header: " + name);
    }

    // Fixed once for all hops: with a timeout of 5000 ms and a first hop of 3000 ms, the second
    // has 2000 ms left.
    std::optional<Clock::time_point> deadline;
    if (request.timeout)
        deadline = Clock::now() + *request.timeout;
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        if (!url_in_scope(request.scope_domain, url))
            return std::unexpected(url_refusal(url));
        auto hop = send_once(request, url, deadline);
        if (!hop)
            return std::unexpected(hop.error());
        long status = hop->response.status;
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect status without a target is handed over as an ordinary response, and so is a
        // 304.
        if (!redirect || hop->location.empty())
            return std::move(hop->response);
        // The count is of redirects already followed, so ten are followed and an eleventh fails.
        if (redirects == http_max_redirects)
            return std::unexpected(std::string("too many redirects"));
        // As browsers do: a 303, and a 301 or 302 after a POST, go on as a GET
        // without the body and the headers that described it.
        bool to_get = (status == 303 && request.method != "HEAD")
            || ((status == 301 || status == 302) && request.method == "POST");
        // Otherwise method and body are repeated: a POST after a 307 sends its body again, and a
        // PUT after a 301 stays a PUT.
        if (to_get) {
            request.method = "GET";
            request.body.reset();
            std::erase_if(request.headers, [](const auto& header) {
                return text::ascii_iequals(header.first, "content-type") || text::ascii_iequals(header.first, "content-length");
            });
        }
        url = std::move(hop->location);
    }
}

} // namespace qv::facilities
