/*
 * Keeps a short in-memory list of file identities with their digests, guarded by one mutex.
 * Storing replaces an earlier record of the same file by volume and index alone, while a lookup
 * needs the whole identity to match.
 */
#include "digest/record.hpp"

#include <deque>
#include <mutex>

namespace qv::digest_record {
namespace {

struct Record {
    os::FileIdentity file;
    std::string digest;
};

bool same_file(const os::FileIdentity& a, const os::FileIdentity& b)
{
    return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

// A launcher downloads one archive per install; a few records are plenty.
constexpr std::size_t max_records = 16;

std::mutex records_mutex;
std::deque<Record> records; // newest first

} // namespace

void remember(const os::FileIdentity& written, std::string hex_digest)
{
    std::lock_guard lock(records_mutex);
    std::erase_if(records, [&](const Record& r) { return same_file(r.file, written); });
    records.push_front({written, std::move(hex_digest)});
    // Each call adds at most one record, so removing one is enough: a 17th pushes out the oldest.
    if (records.size() > max_records)
        records.pop_back();
}

std::optional<std::string> recall(const os::FileIdentity& now)
{
    std::lock_guard lock(records_mutex);
    for (const auto& record : records) {
        if (record.file == now)
            return record.digest;
    }
    return std::nullopt;
}

} // namespace qv::digest_record
