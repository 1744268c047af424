#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The page's HTTP request, sent by libcurl on a worker thread.
namespace qv::facilities {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
    // The HTTP scope: every URL, the first and each redirect target, must be https
    // on a sub-domain of this domain.
    std::string scope_domain;
    // Without a timeout there is no limit on the whole request; only a dead peer ends it.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
    // The page's optional `timeout`: the whole request, redirects included, fails with
    // http_timeout_text once it has taken this long.
    std::optional<std::chrono::milliseconds> timeout;
};

std::string http_timeout_text(std::chrono::milliseconds timeout);

struct HttpResponse {
    long status = 0;
    HeaderList headers; // of the last response, names in lower case, in arrival order
    std::string body;
};

// Redirects are followed by hand, each target checked against the scope first;
// an out-of-scope target fails the request with the URL refusal and is never contacted.
inline constexpr int http_max_redirects = 10;
// The page holds the body as one string; a larger answer fails the request.
inline constexpr std::size_t http_max_body = std::size_t{64} << 20;

// Any status is a response; the caller decides what it means. Fails with the URL
// refusal, or a short text when the request is malformed or the transfer fails.
std::expected<HttpResponse, std::string> http_request(HttpRequest);

} // namespace qv::facilities
