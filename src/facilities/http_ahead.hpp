#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "facilities/http.hpp"

// A request the host sends before the page asks for it. A start otherwise waits for the
// page to load before its first round trip to a far server begins; the page's first
// request that is identical to this one takes its answer, once, and any other request
// goes out as usual.
namespace qv::facilities {

class HttpAhead {
public:
    using Result = std::expected<HttpResponse, std::string>;

    // An answer older than this is stale: the page asks again itself.
    static constexpr std::chrono::seconds fresh_for{30};

    // Claims `request` as the one sent ahead: from now on an identical request waits for
    // its answer. Only the first claim counts; false for any later one. Cheap, so the
    // launcher claims on the main thread before the page can ask.
    bool claim(HttpRequest request);

    // Sends the claimed request, once, and keeps the answer; blocks, so it runs on a worker.
    void perform();

    // claim() and perform() in one.
    void send(HttpRequest request);

    // The kept answer when `request` is the one sent ahead and nobody took it yet; waits
    // while it is still on its way. Empty otherwise.
    std::optional<Result> take(const HttpRequest& request);

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::optional<HttpRequest> m_request;
    std::optional<Result> m_result;
    std::chrono::steady_clock::time_point m_answered_at;
    bool m_taken = false;
    bool m_sending = false;
};

// The launcher's one instance, shared by the page's HTTP facility.
HttpAhead& process_http_ahead();

} // namespace qv::facilities
