#include "commands/digest_record.hpp"

#include <deque>
#include <mutex>

namespace qv::digest_record {
namespace {

struct Record {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    std::string digest;
};

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const Record& record, const struct stat& now)
{
    return record.device == now.st_dev && record.inode == now.st_ino && record.size == now.st_size
        && same_time(record.modified, now.st_mtim) && same_time(record.changed, now.st_ctim);
}

// A launcher downloads one archive per install; a few records are plenty.
constexpr std::size_t max_records = 16;

std::mutex records_mutex;
std::deque<Record> records; // newest first

} // namespace

void remember(const struct stat& written, std::string hex_digest)
{
    if (!S_ISREG(written.st_mode))
        return;
    std::lock_guard lock(records_mutex);
    std::erase_if(records, [&](const Record& r) { return r.device == written.st_dev && r.inode == written.st_ino; });
    records.push_front({written.st_dev, written.st_ino, written.st_size, written.st_mtim, written.st_ctim,
                        std::move(hex_digest)});
    if (records.size() > max_records)
        records.pop_back();
}

std::optional<std::string> recall(const struct stat& now)
{
    if (!S_ISREG(now.st_mode))
        return std::nullopt;
    std::lock_guard lock(records_mutex);
    for (const auto& record : records) {
        if (same_file(record, now))
            return record.digest;
    }
    return std::nullopt;
}

} // namespace qv::digest_record
