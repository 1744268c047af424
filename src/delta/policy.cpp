#include "delta/policy.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "log/log.hpp"

namespace qv::delta {
namespace {

// The fetcher's most at once.
constexpr std::size_t connections = 6;
// In a multipart answer each part costs a head of about this many bytes: a smaller gap
// between two ranges is cheaper fetched than asked apart.
constexpr std::uint64_t multi_gap = 128;
// A request of its own costs two heads at the least.
constexpr std::uint64_t single_gap = 4096;

std::size_t requests_of(std::size_t ranges, std::size_t batch) { return (ranges + batch - 1) / batch; }

} // namespace

std::optional<double> RangePolicy::plan_time(const Ranges& ranges, std::size_t batch, std::size_t parallel,
                                             double round_trip, double rate)
{
    if (round_trip <= 0 || rate <= 0)
        return std::nullopt;
    // Each connection waits a round trip for each of its requests.
    std::size_t rounds = requests_of(requests_of(ranges.size(), batch), parallel);
    return static_cast<double>(rounds) * round_trip + static_cast<double>(total(ranges)) / rate;
}

std::uint64_t RangePolicy::join_gap(std::size_t batch, std::size_t parallel, double round_trip, double rate)
{
    std::uint64_t least = batch > 1 ? multi_gap : single_gap;
    if (round_trip <= 0 || rate <= 0)
        return least;
    // One range more costs its share of a request's round trip, which the connections
    // spend side by side; a gap costs its bytes' time on the whole line.
    double share = round_trip / static_cast<double>(batch * parallel);
    return std::max(least, static_cast<std::uint64_t>(share * rate));
}

void RangePolicy::log_info(const std::string& what) const
{
    log::info(log::own_target, "download_update '" + m_url + "': " + what);
}

void RangePolicy::learn(const RangeFetcher::Result& result, std::size_t asked)
{
    std::size_t was = m_batch;
    if (result.unsatisfiable) {
        // A 416 to several ranges that each fit: the host serves one range per request.
        m_batch = 1;
        log_info("the host refuses several ranges in one request (416)");
    } else if (result.refused_ranges > 0) {
        // A whole answer to too many ranges (a limit such as 200): fewer, and fewer again.
        m_batch = result.refused_ranges / 8 < 4 ? 1 : result.refused_ranges / 8;
        m_batch_known = false;
        log_info("the host answered " + std::to_string(result.refused_ranges) + " ranges with the whole archive");
    } else if (result.fewest_parts > 0 || !result.unanswered.empty()) {
        m_batch = std::clamp<std::size_t>(result.fewest_parts, 1, std::max<std::size_t>(asked, 2) - 1);
        m_batch_known = true;
        log_info("the host answers " + std::to_string(result.fewest_parts) + " parts of a multipart request");
    } else if (asked > 1) {
        m_batch_known = true;
    }
    if (m_batch != was)
        log_info(m_batch == 1 ? std::string("single ranges over up to ") + std::to_string(connections) + " connections"
                              : "up to " + std::to_string(m_batch) + " ranges a request");
}

RangeFetcher::Result RangePolicy::fetch(const Ranges& wanted, const Ranges& held, RangeSink& sink,
                                        const std::function<void()>& before_whole, Ranges& fetched)
{
    Ranges left = subtract(merge(wanted), held);
    bool rest_whole = false;
    while (!left.empty()) {
        double round_trip = m_fetcher.round_trip();
        double rate = m_fetcher.rate();
        std::size_t batch = m_batch;
        if (!rest_whole) {
            // Gaps cost bytes for certain and save time only at a rate the line reaches:
            // the rate it surely has decides which are joined.
            left = subtract(merge(std::move(left), join_gap(batch, connections, round_trip, m_fetcher.rate_floor())),
                            held);
            // Never slower than the whole download: the span of the rest in one range, the
            // few bytes held in it fetched again.
            ByteRange span{left.front().first, left.back().end};
            auto planned = plan_time(left, batch, connections, round_trip, rate);
            auto whole = plan_time({span}, 1, 1, round_trip, rate);
            if (planned && whole && *planned > *whole && left.size() > 1) {
                log_info("the plan of " + std::to_string(left.size()) + " ranges would take "
                         + std::to_string(*planned) + " s, the rest whole " + std::to_string(*whole)
                         + " s: fetching bytes " + std::to_string(span.first) + "-" + std::to_string(span.end - 1));
                left = {span};
                rest_whole = true;
            }
        }
        auto groups = split_requests(left, max_range_line, std::max<std::size_t>(batch, 1));
        // While the host's limit is unknown one request of several ranges goes alone: a host
        // that refuses them would otherwise answer four at once with the whole archive.
        bool probe = groups.front().size() > 1 && !m_batch_known;
        std::size_t run = probe ? 1 : groups.size();
        std::vector<RangeRequest> requests;
        Ranges asked;
        for (std::size_t i = 0; i < run; ++i) {
            asked.insert(asked.end(), groups[i].begin(), groups[i].end());
            requests.push_back({std::move(groups[i]), std::nullopt});
        }
        auto result = m_fetcher.run(std::move(requests), probe ? 1 : connections, sink, before_whole);
        if (result.end != RangeFetcher::End::Done)
            return result;
        Ranges missing = merge(result.unanswered);
        for (const auto& r : subtract(merge(asked), missing))
            fetched.push_back(r);
        left = std::move(missing);
        for (std::size_t i = run; i < groups.size(); ++i)
            left.insert(left.end(), groups[i].begin(), groups[i].end());
        left = merge(std::move(left));
        learn(result, batch);
    }
    return {};
}

} // namespace qv::delta
