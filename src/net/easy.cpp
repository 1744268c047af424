#include "net/easy.hpp"

#include "net/proxy.hpp"
#include "net/trust.hpp"

namespace qv::net {

std::unique_ptr<Easy> Easy::create(std::string_view url)
{
    if (!curl_ready())
        return nullptr;
    std::unique_ptr<Easy> easy(new Easy);
    easy->m_curl.reset(curl_easy_init());
    if (!easy->m_curl)
        return nullptr;
    bool ok = easy->set(CURLOPT_ERRORBUFFER, easy->m_error) && easy->set(CURLOPT_NOSIGNAL, 1L)
        && easy->set(CURLOPT_XFERINFOFUNCTION, &Easy::progress_callback) && easy->set(CURLOPT_XFERINFODATA, easy.get())
        && easy->set(CURLOPT_NOPROGRESS, 0L) && use_trust(easy->get()) && use_proxy(easy->get(), system_proxy(url));
    if (!ok)
        return nullptr;
    return easy;
}

bool Easy::set_headers(const std::vector<std::string>& lines)
{
    decltype(m_headers) list(nullptr, &curl_slist_free_all);
    for (const auto& line : lines) {
        curl_slist* longer = curl_slist_append(list.get(), line.c_str());
        if (!longer)
            return false;
        // `longer` is the same head once the list has one: hand it over without freeing.
        (void)list.release();
        list.reset(longer);
    }
    if (!set(CURLOPT_HTTPHEADER, list.get()))
        return false;
    m_headers = std::move(list);
    return true;
}

bool Easy::set_time_limits(std::chrono::milliseconds connect, std::chrono::milliseconds stall,
                           std::optional<Clock::time_point> deadline)
{
    long time_limit_ms = 0; // none
    if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        time_limit_ms = static_cast<long>(left);
    }
    m_deadline = deadline;
    m_stall = stall;
    return set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count())) && set(CURLOPT_TIMEOUT_MS, time_limit_ms);
}

CURLcode Easy::perform()
{
    begin();
    return curl_easy_perform(m_curl.get());
}

void Easy::begin()
{
    m_error[0] = '\0';
    m_stalled = false;
    m_too_slow = false;
    m_moved = 0;
    m_last_activity = m_started = Clock::now();
}

// Exceptions must not cross into libcurl: one ends the transfer.
int Easy::progress_callback(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto* easy = static_cast<Easy*>(self);
    try {
        long head_bytes = 0;
        curl_easy_getinfo(easy->get(), CURLINFO_HEADER_SIZE, &head_bytes);
        return easy->on_progress(downloaded + uploaded + head_bytes) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

bool Easy::on_progress(curl_off_t moved)
{
    // libcurl counts afresh for each request of a redirect chain: any change is news.
    if (moved != m_moved) {
        m_moved = moved;
        m_last_activity = Clock::now();
    }
    if (m_tick && !m_tick())
        return false;
    auto now = Clock::now();
    if (m_stall.count() > 0 && now - m_last_activity > m_stall) {
        m_stalled = true;
        return false;
    }
    if (m_min_rate.bytes_per_second > 0) {
        // The time the bytes so far may take at the minimum rate, on top of the allowance.
        auto earned = std::chrono::milliseconds(static_cast<std::uint64_t>(moved) * 1000 / m_min_rate.bytes_per_second);
        if (now - m_started > m_min_rate.allowance + earned) {
            m_too_slow = true;
            return false;
        }
    }
    return true;
}

std::string Easy::cause(CURLcode code) const
{
    if (m_stalled && code == CURLE_ABORTED_BY_CALLBACK)
        return "no data for " + std::to_string(m_stall.count()) + " ms";
    if (m_too_slow && code == CURLE_ABORTED_BY_CALLBACK)
        return std::to_string(m_moved) + " bytes in "
            + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - m_started).count())
            + " s: slower than " + std::to_string(m_min_rate.bytes_per_second) + " bytes/s after "
            + std::to_string(m_min_rate.allowance.count()) + " ms";
    return m_error[0] != '\0' ? std::string(m_error) : std::string(curl_easy_strerror(code));
}

bool Easy::deadline_passed(CURLcode code) const
{
    constexpr std::chrono::milliseconds slack{100};
    return m_deadline && code == CURLE_OPERATION_TIMEDOUT && Clock::now() + slack >= *m_deadline;
}

} // namespace qv::net
