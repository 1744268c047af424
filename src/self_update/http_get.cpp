/*
 * Runs one GET through libcurl and passes the response to two handlers as it arrives. http_get
 * builds a Transfer for the call; its run sets up the client and starts the transfer, during which
 * libcurl calls back into the same object. The header callback notes the length, and the first
 * body bytes send the head out ahead of them. A handler that answers false during the transfer
 * makes the body callback return 0, which libcurl turns into a failure.
 */
#include "self_update/http_get.hpp"

#include <algorithm>
#include <charconv>

#include <curl/curl.h>

#include "net/easy.hpp"
#include "text/ascii.hpp"

namespace qv::self_update {
namespace {

// Takes the whole value or nothing: "12, 12" stops at the comma, and a sign or a number above 64
// bits fails too. The trim matters because the header line still carries its line end.
std::optional<std::uint64_t> parse_length(std::string_view value)
{
    value = text::trim(value);
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || error != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return length;
}

// Serves one request, as m_head_delivered is never set back. The handlers are held by reference
// and must outlive it, and libcurl keeps its address during the run, so it must not move.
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
    // Borrowed from the client that run owns; not valid once run has returned.
    CURL* m_curl = nullptr;
    ResponseHead m_head;
    bool m_head_delivered = false;
};

std::expected<ResponseHead, GetFailure> Transfer::run(const GetRequest& request)
{
    if (request.deadline && *request.deadline <= std::chrono::steady_clock::now())
        return std::unexpected(GetFailure{"the deadline passed before the request was sent", true});
    auto easy = net::Easy::create(request.url);
    if (!easy || !easy->set_headers(request.headers))
        return std::unexpected(GetFailure{"cannot create an HTTP client"});
    m_curl = easy->get();
    // An https manifest or archive must not be redirected to plain http.
    bool https = text::ascii_istarts_with(request.url, "https:");
    // Without the CONNECT setting, a proxy's answer to the tunnel request would reach
    // header_callback like a response head. The buffer size is a request that libcurl need not
    // meet exactly, so on_body still cuts the pieces itself.
    bool ok = easy->set(CURLOPT_URL, request.url.c_str()) && easy->set(CURLOPT_PROTOCOLS_STR, "http,https")
        && easy->set(CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https")
        && easy->set(CURLOPT_FOLLOWLOCATION, 1L) && easy->set(CURLOPT_MAXREDIRS, 10L)
        && easy->set(CURLOPT_BUFFERSIZE, static_cast<long>(max_body_piece))
        && easy->set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
        && easy->set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback) && easy->set(CURLOPT_HEADERDATA, this)
        && easy->set(CURLOPT_WRITEFUNCTION, &Transfer::body_callback) && easy->set(CURLOPT_WRITEDATA, this);
    if (ok && !request.user_agent.empty())
        ok = easy->set(CURLOPT_USERAGENT, request.user_agent.c_str());
    // The deadline may pass between the test at the top and this call; testing again reports it as
    // a passed deadline and not as a faulty setup.
    if (ok && !easy->set_time_limits(request.connect_timeout, request.stall_timeout, request.deadline)) {
        if (request.deadline && *request.deadline <= std::chrono::steady_clock::now())
            return std::unexpected(GetFailure{"the deadline passed before the request was sent", true});
        ok = false;
    }
    if (!ok)
        return std::unexpected(GetFailure{"cannot configure the HTTP client: " + easy->cause(CURLE_OK)});
    easy->set_min_rate({request.min_rate, request.rate_allowance});

    CURLcode code = easy->perform();
    if (code != CURLE_OK)
        return std::unexpected(GetFailure{easy->cause(code), easy->deadline_passed(code)});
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
    // A redirect with a length of 154, followed by a final answer that names none, must not leave
    // 154 behind.
    if (line.starts_with("HTTP/"))
        transfer->m_head.content_length.reset(); // a new head: an interim answer or a redirect came before
    else if (text::ascii_istarts_with(line, "content-length:"))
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
    // Set before the handler runs, so one that refuses or throws is not called again. libcurl
    // gives the status of the latest response, which after redirects is the final one.
    m_head_delivered = true;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &m_head.status);
    return m_on_head(m_head);
}

bool Transfer::on_body(std::string_view bytes)
{
    if (!m_head_delivered && !deliver_head())
        return false;
    while (!bytes.empty()) {
        // 40000 bytes go out as 16384, 16384 and 7232; a refusal drops the rest.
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

} // namespace qv::self_update
