#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::self_update {

struct GetRequest {
    std::string url; // http or https; an https request is redirected only to https
    std::vector<std::string> headers; // "Name: value"
    std::string user_agent;           // none when empty
    // Without a deadline there is no limit on the whole request (a slow line must not
    // fail an update); only a dead peer ends it.
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_timeout{60};
    // When set, the request ends at this time, answered or not.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Slower than this on average, once the allowance has passed, ends the request: a host
    // that sends a byte every few seconds beats the stall rule but must not hold the
    // launcher (and the game behind it) for ever. Far below any real line; 0 turns it off.
    std::uint64_t min_rate = 2 * 1024; // bytes a second
    std::chrono::milliseconds rate_allowance{std::chrono::seconds(30)};
};

struct GetFailure {
    std::string cause;
    bool deadline_passed = false; // the request's deadline ended it
};

struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length; // absent, or not a number: nothing
};

inline constexpr std::size_t max_body_piece = 16384;

// Both return false to stop the transfer.
using HeadHandler = std::function<bool(const ResponseHead&)>;
using BodyHandler = std::function<bool(std::string_view bytes)>;

// Sends a GET and hands over the final response's head once, before its first body
// bytes, then the body as it arrives in pieces of at most max_body_piece bytes. Fails
// with the transport's cause when no complete response arrived, also when a handler
// stopped the transfer or the deadline passed.
std::expected<ResponseHead, GetFailure> http_get(const GetRequest&, const HeadHandler&, const BodyHandler&);

} // namespace qv::self_update
