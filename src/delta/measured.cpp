#include "delta/measured.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "delta/fetch.hpp"
#include "delta/plan.hpp"
#include "log/log.hpp"
#include "os/path.hpp"

namespace qv::delta {
namespace {

using transfer::Failure;

// The end of a small archive's directory in one request; the reader asks for the rest.
constexpr std::uint64_t first_suffix = 64 * 1024;
// A ZIP64 locator, its record, the directory itself, what a long comment hides.
constexpr int directory_rounds = 4;

// The directory of the archive at `download.url`, read from its end by range; nothing
// with `result` telling why when the host does not answer the ranges.
std::optional<zip::Archive> read_directory(RangeFetcher& fetcher, std::uint64_t suffix,
                                           RangeFetcher::Result& result, std::string& why)
{
    const std::function<void()> nothing;
    Collect end;
    result = fetcher.run({RangeRequest{{}, suffix}}, 1, end, nothing);
    if (result.end != RangeFetcher::End::Done)
        return std::nullopt;
    Tail tail{fetcher.archive_size(), end.first, std::move(end.data), std::nullopt};
    for (int round = 0;; ++round) {
        tail.missed.reset();
        auto opened = zip::Archive::open(std::make_unique<TailSource>(tail));
        if (opened)
            return std::move(*opened);
        if (!tail.missed || round == directory_rounds || tail.size - *tail.missed > max_directory) {
            why = "its directory cannot be read by range: " + opened.error().message;
            return std::nullopt;
        }
        Collect more;
        result = fetcher.run({RangeRequest{{{*tail.missed, tail.from}}, std::nullopt}}, 1, more, nothing);
        if (result.end != RangeFetcher::End::Done)
            return std::nullopt;
        tail.bytes.insert(0, more.data);
        tail.from = *tail.missed;
    }
}

} // namespace

space::Unpacked unpacked_of(const std::vector<zip::Entry>& entries, const std::vector<bool>& kept)
{
    space::Unpacked unpacked;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].is_directory() || (i < kept.size() && kept[i]))
            continue;
        unpacked.bytes += entries[i].uncompressed_size;
        ++unpacked.files;
    }
    return unpacked;
}

UpdateResult download_measured(const transfer::Args& download, const KeptArchive* kept, EventSink& events)
{
    std::uint64_t received = 0;
    {
        RangeFetcher fetcher(download, events);
        RangeFetcher::Result result;
        std::string why = "the range client cannot start";
        std::optional<zip::Archive> fresh;
        if (!transfer::is_http_url(download.url)) {
            why = "not an http or https URL";
        } else if (fetcher.prepare()) {
            std::uint64_t suffix = first_suffix;
            if (kept)
                suffix = std::clamp(kept->size - kept->archive.directory_offset(), suffix, max_directory);
            fresh = read_directory(fetcher, suffix, result, why);
        }
        received = fetcher.received();
        switch (result.end) {
        case RangeFetcher::End::Whole:
            // The host sent the archive itself: that is the download, checked at its head.
            if (result.failure != Failure::None)
                return std::unexpected(transfer::failure_text(result.failure, download));
            return UpdateOutcome{false, received, result.whole_size};
        case RangeFetcher::End::Failed: return std::unexpected(transfer::failure_text(result.failure, download));
        case RangeFetcher::End::WrongRange: why = "the host answered a byte range wrongly"; break;
        case RangeFetcher::End::Done: break;
        }
        if (fresh) {
            std::vector<bool> same(fresh->entries().size());
            if (kept) {
                auto matches = match_entries(fresh->entries(), kept->archive.entries());
                for (std::size_t i = 0; i < same.size(); ++i)
                    same[i] = matches[i].has_value();
            }
            download.room->set_unpacked(unpacked_of(fresh->entries(), same));
            // Refused before the whole archive is asked for, not at its head: a host on a
            // fast line has sent much of it by then.
            auto folder = os::path_from_utf8(download.path).parent_path();
            if (!download.room->admit(events, folder, fetcher.archive_size(), fetcher.archive_size()))
                return std::unexpected(download.room->shortage());
        } else {
            log::warn(log::own_target, "download_update '" + download.url + "': " + why
                                           + "; what unpacking writes is known only once the archive is here");
        }
    }
    auto outcome = transfer::download_whole(download, events);
    if (outcome.failure != Failure::None)
        return std::unexpected(transfer::failure_text(outcome.failure, download));
    return UpdateOutcome{false, received + outcome.received, outcome.size};
}

} // namespace qv::delta
