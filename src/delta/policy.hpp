#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "delta/fetch.hpp"
#include "delta/plan.hpp"

// How the ranges of one archive are asked of a host, learnt from its answers: as many in
// one request as it serves (a multipart answer of the first parts only, a whole answer or
// a 416 to too many), gaps joined where asking apart costs more than fetching them, and
// the rest in one range when the plan would take longer than that at the line's rate.
namespace qv::delta {

class RangePolicy {
public:
    // A request of more ranges than this is refused whole by common servers.
    static constexpr std::size_t first_batch = 200;

    RangePolicy(RangeFetcher& fetcher, std::string url) : m_fetcher(fetcher), m_url(std::move(url)) {}

    // Fetches `wanted` but what `held` (merged) holds into `sink`; `fetched` gets what came.
    // Done when all of it did; any other end is the fetcher's, to be settled by the caller.
    RangeFetcher::Result fetch(const Ranges& wanted, const Ranges& held, RangeSink& sink,
                               const std::function<void()>& before_whole, Ranges& fetched);

    bool single() const { return m_batch == 1; }
    std::size_t batch() const { return m_batch; }

    // The time a plan of `ranges` would take at the line's rate and round trip, in
    // requests of `batch` ranges over `connections`; nothing while either is unknown.
    static std::optional<double> plan_time(const Ranges& ranges, std::size_t batch, std::size_t connections,
                                           double round_trip, double rate);
    // The gap below which two ranges are cheaper fetched together than asked apart.
    static std::uint64_t join_gap(std::size_t batch, std::size_t connections, double round_trip, double rate);

private:
    void learn(const RangeFetcher::Result& result, std::size_t asked_batch);
    void log_info(const std::string& what) const;

    RangeFetcher& m_fetcher;
    std::string m_url;
    std::size_t m_batch = first_batch;
    bool m_batch_known = false; // a request of m_batch ranges was answered in full
};

} // namespace qv::delta
