#include "update/http_get.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <curl/curl.h>

#include "net/trust.hpp"

namespace qv::update {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool starts_with_no_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(a) == lower(b);
           });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parse_length(std::string_view value)
{
    value = trim(value);
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || error != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return length;
}

constexpr std::chrono::milliseconds deadline_slack{100};

class Transfer {
public:
    Transfer(const HeadHandler& on_head, const BodyHandler& on_body) : m_on_head(on_head), m_on_body(on_body) {}

    std::expected<ResponseHead, GetFailure> run(const GetRequest&);

private:
    static size_t header_callback(char* data, size_t size, size_t count, void* self);
    static size_t body_callback(char* data, size_t size, size_t count, void* self);
    bool deliver_head();
    bool on_body(std::string_view bytes);

    const HeadHandler& m_on_head;
    const BodyHandler& m_on_body;
    CURL* m_curl = nullptr;
    ResponseHead m_head;
    bool m_head_delivered = false;
};

std::expected<ResponseHead, GetFailure> Transfer::run(const GetRequest& request)
{
    using Clock = std::chrono::steady_clock;
    long time_limit_ms = 0; // none
    if (request.deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - Clock::now()).count();
        if (left <= 0)
            return std::unexpected(GetFailure{"the deadline passed before the request was sent", true});
        time_limit_ms = static_cast<long>(left);
    }
    CurlHandle curl(net::curl_ready() ? curl_easy_init() : nullptr, &curl_easy_cleanup);
    if (!curl)
        return std::unexpected(GetFailure{"cannot create an HTTP client"});
    m_curl = curl.get();
    HeaderList headers(nullptr, &curl_slist_free_all);
    for (const auto& header : request.headers) {
        curl_slist* longer = curl_slist_append(headers.get(), header.c_str());
        if (!longer)
            return std::unexpected(GetFailure{"cannot create an HTTP client"});
        // `longer` is the same head once the list has one: hand it over without freeing.
        (void)headers.release();
        headers.reset(longer);
    }
    // An https manifest or archive must not be redirected to plain http.
    bool https = starts_with_no_case(request.url, "https:");
    char error_text[CURL_ERROR_SIZE] = {};
    auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(m_curl, option, value) == CURLE_OK; };
    bool ok = set(CURLOPT_ERRORBUFFER, error_text) && set(CURLOPT_URL, request.url.c_str())
        && set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https")
        && set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, 10L)
        && set(CURLOPT_NOSIGNAL, 1L) // worker threads: no SIGALRM for name resolution
        && set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()))
        && set(CURLOPT_LOW_SPEED_LIMIT, 1L)
        && set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()))
        && set(CURLOPT_TIMEOUT_MS, time_limit_ms)
        && set(CURLOPT_BUFFERSIZE, static_cast<long>(max_body_piece))
        && set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(CURLOPT_HTTPHEADER, headers.get())
        && set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback) && set(CURLOPT_HEADERDATA, this)
        && set(CURLOPT_WRITEFUNCTION, &Transfer::body_callback) && set(CURLOPT_WRITEDATA, this);
    if (ok && !request.user_agent.empty())
        ok = set(CURLOPT_USERAGENT, request.user_agent.c_str());
    ok = ok && net::use_trust(m_curl, request.extra_ca_pem);
    if (!ok)
        return std::unexpected(GetFailure{"cannot configure the HTTP client: " + std::string(error_text)});

    CURLcode code = curl_easy_perform(m_curl);
    if (code != CURLE_OK) {
        // libcurl reports every time-out alike; one at the deadline is the deadline's
        // (libcurl's clock may fire it a few milliseconds before ours).
        bool deadline = request.deadline && code == CURLE_OPERATION_TIMEDOUT
            && Clock::now() + deadline_slack >= *request.deadline;
        return std::unexpected(
            GetFailure{error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code), deadline});
    }
    // A response without a body has not been handed over yet.
    if (!m_head_delivered && !deliver_head())
        return std::unexpected(GetFailure{"stopped after the response head"});
    return m_head;
}

// Exceptions must not cross into libcurl: each callback turns one into an abort.
size_t Transfer::header_callback(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/"))
        transfer->m_head.content_length.reset(); // a new head: an interim answer or a redirect came before
    else if (starts_with_no_case(line, "content-length:"))
        transfer->m_head.content_length = parse_length(line.substr(15));
    return size * count;
}

size_t Transfer::body_callback(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    try {
        return transfer->on_body({data, size * count}) ? size * count : 0;
    } catch (...) {
        return 0;
    }
}

bool Transfer::deliver_head()
{
    m_head_delivered = true;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &m_head.status);
    return m_on_head(m_head);
}

bool Transfer::on_body(std::string_view bytes)
{
    if (!m_head_delivered && !deliver_head())
        return false;
    while (!bytes.empty()) {
        std::size_t piece = std::min(bytes.size(), max_body_piece);
        if (!m_on_body(bytes.substr(0, piece)))
            return false;
        bytes.remove_prefix(piece);
    }
    return true;
}

} // namespace

std::expected<ResponseHead, GetFailure> http_get(const GetRequest& request, const HeadHandler& on_head,
                                                  const BodyHandler& on_body)
{
    Transfer transfer(on_head, on_body);
    return transfer.run(request);
}

} // namespace qv::update
