#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delta/plan.hpp"
#include "transfer/transfer.hpp"

// The HTTP side of `download_update`: byte-range requests of one archive, several at once
// over libcurl's multi interface, their answers checked and their bytes handed over.
namespace qv::delta {

// Where the bytes of the answers go, at their offsets in the archive.
class RangeSink {
public:
    virtual ~RangeSink() = default;
    // False when they cannot be kept (a failed write).
    virtual bool write(std::uint64_t offset, std::string_view bytes) = 0;
};

struct RangeRequest {
    Ranges ranges;                       // the ranges asked for, in order
    std::optional<std::uint64_t> suffix; // instead: the last this many bytes of the archive
};

class RangeFetcher {
public:
    RangeFetcher(const transfer::Args& args, EventSink& events);
    ~RangeFetcher();
    RangeFetcher(const RangeFetcher&) = delete;
    RangeFetcher& operator=(const RangeFetcher&) = delete;

    // Creates the multi handle; false when that fails.
    bool prepare();

    enum class End {
        Done,       // every range answered, or listed in `unanswered`
        Whole,      // a 200 answer became the whole download (see run())
        WrongRange, // an answer that is not the range asked for: the delta cannot go on
        Failed,     // the download failed (`failure` says how)
    };
    struct Result {
        End end = End::Done;
        transfer::Failure failure = transfer::Failure::None; // Failed, or Whole that failed
        Ranges unanswered;          // ranges of multi-range requests the host left out
        bool multi_refused = false; // a request of several ranges was answered 200 or 416
        std::size_t refused_ranges = 0; // the fewest ranges of a request answered 200 (cut)
        bool unsatisfiable = false;     // a request of several ranges was answered 416
        std::size_t fewest_parts = 0;   // the fewest parts of a multipart answer that left ranges out
        bool suffix_whole = false;      // the end's range was answered 200, cut: archive_size() is its length
        std::uint64_t whole_size = 0; // Whole: the archive's length
    };

    // Runs the requests, at most `connections` at once, and hands the bytes of their
    // ranges to `sink`. A 200 answer to a request of several ranges is cut at its head
    // (hosts that serve fewer ranges per request answer so), as is a 416 to one; a 200 to
    // a request of a single range is the whole archive: the other requests stop,
    // `before_whole` runs, and the body goes to the file as `download_file` writes it.
    Result run(std::vector<RangeRequest> requests, std::size_t connections, RangeSink& sink,
               const std::function<void()>& before_whole);

    // Known after a suffix request was answered: the archive's length, and what If-Range
    // then sends, so that a file replaced on the server meanwhile comes whole (200).
    std::uint64_t archive_size() const { return m_size; }

    std::uint64_t received() const { return m_received; } // body bytes from the server
    // What the runs so far have shown of the line, 0 while unknown: the shortest wait from
    // a request's end to its answer's first byte, in seconds; the fastest rate of a body
    // long enough to tell, from its first byte to its last (bursts make it high rather than
    // low), and the fastest of a run from its start to its end, round trips and all (never
    // above the line's), in bytes a second.
    double round_trip() const { return m_round_trip; }
    double rate() const { return m_rate; }
    double rate_floor() const { return m_rate_floor; }
    std::size_t requests() const { return m_requests; }
    std::size_t connections() const { return m_connections; } // opened

    struct Transfer; // one request's state; in delta_fetch.cpp

private:
    friend struct Transfer;

    bool take_whole(Transfer&);
    void finish(Transfer&, CURLcode);
    void end(End, transfer::Failure = transfer::Failure::None);

    const transfer::Args& m_args;
    EventSink& m_events;
    // Declared first: released after the clients it ran.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> m_multi{nullptr, &curl_multi_cleanup};
    std::vector<std::unique_ptr<Transfer>> m_slots; // one client per connection, reused

    // State of one run().
    Result m_result;
    bool m_stopping = false;         // the run's end is known: the other transfers stop
    Transfer* m_whole = nullptr;     // the transfer that became the whole download
    RangeSink* m_sink = nullptr;
    const std::function<void()>* m_before_whole = nullptr;

    std::uint64_t m_size = 0;
    std::string m_validator;
    std::uint64_t m_received = 0;
    std::size_t m_requests = 0;
    std::size_t m_connections = 0;
    double m_round_trip = 0;
    double m_rate = 0;
    double m_rate_floor = 0;
};

} // namespace qv::delta
