#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "delta/fetch.hpp"
#include "delta/plan.hpp"
#include "os/handle.hpp"
#include "os/path.hpp"
#include "zip/archive.hpp"
#include "zip/source.hpp"

// The files of a delta download: the kept archive it copies from, the new archive's end
// as fetched so far, and the archive being rebuilt.
namespace qv::delta {

// The installed release's archive, read as a local file.
struct KeptArchive {
    zip::Archive archive;
    os::Handle file;
    std::uint64_t size = 0;

    // Where the compressed data of an entry starts, from its local header; nothing when
    // the header is not one or the data would run past the directory.
    std::optional<std::uint64_t> data_at(std::size_t index) const;
};

// The kept archive at `base`; nothing, with the reason in `why`, when there is none, it is
// no ZIP archive, or it is the very file at `path` that is to be written.
std::optional<KeptArchive> open_kept(const std::string& base, const std::string& path, std::string& why);

// The end of the new archive as fetched so far: bytes [from, size).
struct Tail {
    std::uint64_t size = 0;
    std::uint64_t from = 0;
    std::string bytes;
    std::optional<std::uint64_t> missed; // the first offset the reader wanted before `from`
};

// The ZIP reader over the fetched end: a read before it fails, and says where it was.
class TailSource final : public zip::Source {
public:
    explicit TailSource(Tail& tail) : Source(tail.size), m_tail(tail) {}

private:
    zip::Result<std::size_t> read_at_impl(std::uint64_t offset, std::span<std::byte> out) const override;

    Tail& m_tail;
};

// The bytes of one range, in memory.
class Collect final : public RangeSink {
public:
    bool write(std::uint64_t offset, std::string_view bytes) override;

    std::uint64_t first = 0;
    std::string data;
};

// The archive being rebuilt: sized first, written at offsets, removed unless kept. No
// write goes past its size and no byte is written twice, so that what a host can have
// written stays within the archive's length however its answers and directory overlap.
class RebuiltFile final : public RangeSink {
public:
    explicit RebuiltFile(const std::string& path) : m_text(path), m_path(os::path_from_utf8(path)) {}
    ~RebuiltFile() override { discard(); }
    RebuiltFile(const RebuiltFile&) = delete;
    RebuiltFile& operator=(const RebuiltFile&) = delete;

    // Created (or cut to nothing) and sized; false when either fails.
    bool create(std::uint64_t size);
    // Fetched bytes: written, and reported to the callback of on_fetched().
    bool write(std::uint64_t offset, std::string_view bytes) override;
    // Copied bytes. Those already written are left as they are; false for bytes past the
    // size, or when the write fails.
    bool put(std::uint64_t offset, std::span<const std::byte> bytes);
    // The ranges written so far, apart and in order.
    Ranges written_ranges() const;
    // Bytes written so far, each counted once.
    std::uint64_t written() const { return m_written; }
    // Where the data of the entry whose local header (fetched) starts at `header` begins.
    std::optional<std::uint64_t> data_at(std::uint64_t header) const;
    // Whether the file holds `bytes` at `offset`.
    bool holds(std::uint64_t offset, std::span<const std::byte> bytes) const;
    // On the disk, closed, its close checked, and kept.
    bool keep();
    // Closed and removed, when this object made it.
    void discard();

    void on_fetched(std::function<void(std::uint64_t)> report) { m_on_fetched = std::move(report); }

private:
    std::string m_text;
    std::filesystem::path m_path;
    // The parts of `range` not written yet, which are then taken as written.
    Ranges claim(ByteRange range);

    os::Handle m_file;
    bool m_created = false;
    std::uint64_t m_size = 0;
    std::uint64_t m_written = 0;
    std::map<std::uint64_t, std::uint64_t> m_claimed; // written ranges: first to end, apart
    std::function<void(std::uint64_t)> m_on_fetched;
};

} // namespace qv::delta
