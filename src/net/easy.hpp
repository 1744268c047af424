#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

namespace qv::net {

using Clock = std::chrono::steady_clock;

// One libcurl transfer, set up as every HTTP client of the host wants it: an error
// buffer, no signals (transfers run on worker threads), the process's trust store, the
// system's proxy for the request's URL, and the time limits and headers the caller asks
// for. Owns the handle and the header list.
class Easy {
public:
    // For a request of `url` (the caller still sets it). The proxy is chosen for `url`
    // alone: redirects that libcurl follows keep it. Nothing when libcurl cannot start or
    // the handle, the trust store or the proxy cannot be set.
    static std::unique_ptr<Easy> create(std::string_view url);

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

    // No connection within `connect`; no byte of a head or a body for `stall` (to the
    // millisecond, from the start of each perform); the whole transfer past `deadline`,
    // when there is one. False when the deadline has passed already.
    bool set_time_limits(std::chrono::milliseconds connect, std::chrono::milliseconds stall,
                         std::optional<Clock::time_point> deadline = std::nullopt);

    // The whole transfer must move, on average since the start of each perform, at least
    // `bytes_per_second` once `allowance` has passed: a host that sends a byte now and then
    // beats the stall rule, not this one. Heads count as well as bodies. Zero turns it off.
    struct MinRate {
        std::uint64_t bytes_per_second = 0;
        std::chrono::milliseconds allowance{0};
    };
    void set_min_rate(MinRate rate) { m_min_rate = rate; }

    // Called whenever libcurl looks at the transfer's progress (after each socket read
    // and at least once a second), before the stall rule; false ends the transfer.
    void on_tick(std::function<bool()> tick) { m_tick = std::move(tick); }

    CURLcode perform();

    // For a transfer that a multi handle runs instead of perform(): clears the error and
    // starts the stall clock, as perform() does before it runs the transfer itself.
    void begin();

    // The last perform ended because nothing arrived for the stall time.
    bool stalled() const { return m_stalled; }
    // The last perform ended because it fell below the minimum rate.
    bool too_slow() const { return m_too_slow; }

    // Why a transfer failed: the stall, the rate, libcurl's own text when it gave one, else
    // its code's.
    std::string cause(CURLcode code) const;

    // True when `code` is the deadline's time-out (libcurl's clock may fire a few
    // milliseconds before ours).
    bool deadline_passed(CURLcode code) const;

private:
    Easy() = default;

    static int progress_callback(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded);
    bool on_progress(curl_off_t moved);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> m_curl{nullptr, &curl_easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> m_headers{nullptr, &curl_slist_free_all};
    char m_error[CURL_ERROR_SIZE] = {};
    std::optional<Clock::time_point> m_deadline;
    std::function<bool()> m_tick;
    std::chrono::milliseconds m_stall{0};
    MinRate m_min_rate;
    bool m_stalled = false;
    bool m_too_slow = false;
    curl_off_t m_moved = 0; // bytes of heads and bodies seen by the last progress call
    Clock::time_point m_last_activity;
    Clock::time_point m_started;
};

} // namespace qv::net
