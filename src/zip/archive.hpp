#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zip/entry_reader.hpp"
#include "zip/result.hpp"
#include "zip/source.hpp"

namespace qv::zip {

namespace detail {
class DecoderCache;
}

// Compression methods the reader decodes; every other code is refused when the entry is
// opened. Method 99 (WinZip AES) is recognised and refused as encrypted.
enum class Method : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93, Aes = 99 };

// One central-directory record, with the ZIP64 and AES extra fields applied.
struct Entry {
    std::string name;               // decoded: UTF-8 under flag bit 11, code page 437 otherwise
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;       // as stored: 99 for an AES entry
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t external_attributes = 0;
    bool aes = false;               // a method-99 entry with its WinZip AES extra field

    // The decoded name ends with "/".
    bool is_directory() const { return !name.empty() && name.back() == '/'; }
    bool is_encrypted() const { return (flags & 1) != 0 || aes; }
    // The Unix mode from the external attributes, when the entry was made on a Unix host.
    std::optional<std::uint32_t> unix_mode() const;
};

// An open archive: the end records and the whole central directory, read once by open()
// and checked against the source before anything is allocated from their numbers.
// Entries are streamed by the readers that open_entry() returns; a reader must not
// outlive its archive.
class Archive {
public:
    static Result<Archive> open(std::unique_ptr<Source>);
    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    std::size_t size() const { return m_entries.size(); }
    const Entry& entry(std::size_t index) const { return m_entries[index]; }
    const std::vector<Entry>& entries() const { return m_entries; }
    // Where the central directory starts: the end of the last entry's extent.
    std::uint64_t directory_offset() const { return m_directory_offset; }

    // Checks the entry (encryption, method, local header against the central directory)
    // and returns a reader of its decompressed bytes.
    Result<EntryReader> open_entry(std::size_t index) const;

private:
    struct Span {
        std::uint64_t limit = 0; // where the next entry or the central directory starts
        std::string raw_name;    // the stored bytes, kept only when they differ from name
    };

    Archive(std::unique_ptr<Source> source, std::vector<Entry> entries, std::vector<Span> spans,
            std::uint64_t directory_offset);

    std::unique_ptr<Source> m_source;
    std::unique_ptr<detail::DecoderCache> m_decoders; // on the heap: readers keep its address
    std::vector<Entry> m_entries;
    std::vector<Span> m_spans;
    std::uint64_t m_directory_offset = 0;
};

} // namespace qv::zip
