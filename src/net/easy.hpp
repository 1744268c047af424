#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

namespace qv::net {

using Clock = std::chrono::steady_clock;

// One libcurl transfer, set up as every HTTP client of the host wants it: an error
// buffer, no signals (transfers run on worker threads), the process's trust store, and
// the time-outs and headers the caller asks for. Owns the handle and the header list.
class Easy {
public:
    // Nothing when libcurl cannot start or the handle or the trust store cannot be made.
    static std::unique_ptr<Easy> create(std::string_view extra_ca_pem);

    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    CURL* get() const { return m_curl.get(); }

    template<typename T>
    bool set(CURLoption option, T value)
    {
        return curl_easy_setopt(m_curl.get(), option, value) == CURLE_OK;
    }

    // "Name: value" lines, sent with every request of this handle.
    bool set_headers(const std::vector<std::string>& lines);

    // No connection within `connect`; less than one byte a second for `stall` (rounded
    // up to whole seconds); the whole transfer past `deadline`, when there is one.
    // False when the deadline has passed already.
    bool set_time_limits(std::chrono::milliseconds connect, std::chrono::milliseconds stall,
                         std::optional<Clock::time_point> deadline = std::nullopt);

    CURLcode perform();

    // Why a transfer failed: libcurl's own text when it gave one, else its code's.
    std::string cause(CURLcode code) const;

    // True when `code` is the deadline's time-out (libcurl's clock may fire a few
    // milliseconds before ours).
    bool deadline_passed(CURLcode code) const;

private:
    Easy() = default;

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> m_curl{nullptr, &curl_easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> m_headers{nullptr, &curl_slist_free_all};
    char m_error[CURL_ERROR_SIZE] = {};
    std::optional<Clock::time_point> m_deadline;
};

} // namespace qv::net
