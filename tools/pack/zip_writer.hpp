#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A ZIP written front to back by the packer's fixed rules: one date, modes from the file
// type, no extra fields but ZIP64, sizes and CRC-32 in the local header (patched in place
// once the data is written), no data descriptors.
namespace qv::pack {

struct EntryRecord {
    std::string name;
    std::uint32_t mode = 0; // the Unix mode with its type bits
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t header_offset = 0;
    bool zip64 = false;
};

class ZipWriter {
public:
    // Opens `path` for writing; false with errno set when it cannot.
    bool open(const std::string& path);
    // Writes a local header for an entry of `size` bytes; its CRC-32 and compressed size
    // follow in finish_entry.
    bool begin_entry(EntryRecord record);
    bool write(std::string_view bytes);
    bool finish_entry(std::uint32_t crc, std::uint64_t compressed_size);
    // The bytes between the last entry's data and the directory (the chunk index).
    // Then the directory and the end records; the file is flushed and closed.
    bool finish(std::string_view before_directory);
    std::uint64_t offset() const { return m_offset; }
    const EntryRecord& last() const { return m_entries.back(); }

private:
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> m_file;
    std::uint64_t m_offset = 0;
    std::vector<EntryRecord> m_entries;
};

} // namespace qv::pack
