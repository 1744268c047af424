/*
 * Passes the answer to one early request from a worker to the page, at most once. A single mutex
 * guards the state, and its flags are never reset, so an instance serves one request in its life.
 * A claim must be followed by `perform`, because a matching `take` waits for the result with no
 * limit of its own.
 */
#include "facilities/http_ahead.hpp"

#include <utility>

#include "log/log.hpp"

namespace qv::facilities {
namespace {

constexpr std::string_view target = "qv::http";

// Headers compare in order and with case, so the same headers in another order make a different
// request.
bool same_request(const HttpRequest& a, const HttpRequest& b)
{
    return a.method == b.method && a.url == b.url && a.headers == b.headers && a.body == b.body
        && a.scope_domain == b.scope_domain && a.timeout == b.timeout && a.connect_timeout == b.connect_timeout
        && a.stall_timeout == b.stall_timeout;
}

} // namespace

bool HttpAhead::claim(HttpRequest request)
{
    std::lock_guard lock(m_mutex);
    if (m_request)
        return false;
    m_request = std::move(request);
    return true;
}

void HttpAhead::perform()
{
    HttpRequest request;
    {
        std::lock_guard lock(m_mutex);
        if (!m_request || m_sending)
            return;
        m_sending = true;
        // Copied, not moved, because `take` compares against `m_request` during the transfer,
        // which runs without the lock.
        request = *m_request;
    }
    log::info(target, "asking ahead of the page: " + request.method + " " + request.url);
    Result result = http_request(std::move(request));
    log::info(target, result ? "the answer asked ahead came, status " + std::to_string(result->status)
                             : "the request asked ahead failed: " + result.error());
    {
        std::lock_guard lock(m_mutex);
        m_result = std::move(result);
        m_answered_at = std::chrono::steady_clock::now();
    }
    m_done.notify_all();
}

void HttpAhead::send(HttpRequest request)
{
    if (claim(std::move(request)))
        perform();
}

std::optional<HttpAhead::Result> HttpAhead::take(const HttpRequest& request)
{
    std::unique_lock lock(m_mutex);
    if (m_taken || !m_request || !same_request(*m_request, request))
        return std::nullopt;
    // Set before the wait, which releases the lock; otherwise a second identical request could get
    // in too. A stale answer also uses up this one chance.
    m_taken = true;
    // The wait is never longer than the page's own request would take: this one started
    // earlier with the same limits.
    m_done.wait(lock, [this] { return m_result.has_value(); });
    if (std::chrono::steady_clock::now() - m_answered_at > fresh_for) {
        log::info(target, "the answer asked ahead is too old for the page; asking again");
        return std::nullopt;
    }
    log::info(target, "the page takes the answer asked ahead");
    return std::move(*m_result);
}

HttpAhead& process_http_ahead()
{
    static HttpAhead ahead;
    return ahead;
}

} // namespace qv::facilities
