#include "net/easy.hpp"

#include "net/trust.hpp"

namespace qv::net {

std::unique_ptr<Easy> Easy::create(std::string_view extra_ca_pem)
{
    if (!curl_ready())
        return nullptr;
    std::unique_ptr<Easy> easy(new Easy);
    easy->m_curl.reset(curl_easy_init());
    if (!easy->m_curl)
        return nullptr;
    bool ok = easy->set(CURLOPT_ERRORBUFFER, easy->m_error) && easy->set(CURLOPT_NOSIGNAL, 1L)
        && use_trust(easy->get(), extra_ca_pem);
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
    auto stall_seconds = std::chrono::ceil<std::chrono::seconds>(stall).count();
    return set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count())) && set(CURLOPT_LOW_SPEED_LIMIT, 1L)
        && set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_seconds)) && set(CURLOPT_TIMEOUT_MS, time_limit_ms);
}

CURLcode Easy::perform()
{
    m_error[0] = '\0';
    return curl_easy_perform(m_curl.get());
}

std::string Easy::cause(CURLcode code) const
{
    return m_error[0] != '\0' ? std::string(m_error) : std::string(curl_easy_strerror(code));
}

bool Easy::deadline_passed(CURLcode code) const
{
    constexpr std::chrono::milliseconds slack{100};
    return m_deadline && code == CURLE_OPERATION_TIMEDOUT && Clock::now() + slack >= *m_deadline;
}

} // namespace qv::net
