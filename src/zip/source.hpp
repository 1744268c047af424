#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "os/handle.hpp"
#include "zip/result.hpp"

namespace qv::zip {

// What an archive is read from: a file, or bytes already in memory (the self-updater's
// downloaded archive). Reads are positioned, so several entry readers may share one source.
class Source {
public:
    virtual ~Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    std::uint64_t size() const { return m_size; }

    // Reads out.size() bytes at offset; fewer only where the source ends.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out) const;

protected:
    explicit Source(std::uint64_t size) : m_size(size) {}

private:
    // Reads at most out.size() bytes at offset, which lies inside the source; 0 at its end.
    virtual Result<std::size_t> read_at_impl(std::uint64_t offset, std::span<std::byte> out) const = 0;

    std::uint64_t m_size;
};

// A readable, seekable file.
class FileSource final : public Source {
public:
    // Opens the file for reading and fixes the size the archive has now.
    static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
    // Takes an open file (closed on failure too) and fixes the size the archive has now.
    static Result<std::unique_ptr<FileSource>> adopt(os::Handle file);

private:
    FileSource(os::Handle file, std::uint64_t size) : Source(size), m_file(std::move(file)) {}
    Result<std::size_t> read_at_impl(std::uint64_t offset, std::span<std::byte> out) const override;

    os::Handle m_file;
};

// Bytes in memory that outlive the source.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::byte> bytes) : Source(bytes.size()), m_bytes(bytes) {}

private:
    Result<std::size_t> read_at_impl(std::uint64_t offset, std::span<std::byte> out) const override;

    std::span<const std::byte> m_bytes;
};

} // namespace qv::zip
