#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "zip/result.hpp"

// The decompressors behind EntryReader: one small adapter per method over zlib, libbzip2
// and libzstd. Internal to the reader.
namespace qv::zip::detail {

struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool end = false; // the compressed stream is complete
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Decodes from `in` into `out` (never empty). `last`: no compressed bytes follow `in`.
    virtual Result<Step> run(std::span<const std::byte> in, std::span<std::byte> out, bool last) = 0;
    // Makes the decoder ready for a new stream; false when it cannot be reused.
    virtual bool reset() { return false; }
};

// Decoders kept from one entry for the next: creating a Zstandard context costs more
// than decoding a small file. One per method; any thread may take and give.
class DecoderCache {
public:
    // A decoder for method 8, 12 or 93, kept or new.
    Result<std::unique_ptr<Decoder>> take(std::uint16_t method);
    // Keeps the decoder if it can be reset.
    void give(std::uint16_t method, std::unique_ptr<Decoder>);

private:
    std::mutex m_mutex;
    std::unique_ptr<Decoder> m_deflate;
    std::unique_ptr<Decoder> m_zstd;
};

// A decoder on loan from a cache, given back when the loan ends.
class LeasedDecoder {
public:
    LeasedDecoder() = default;
    LeasedDecoder(std::unique_ptr<Decoder> decoder, DecoderCache* cache, std::uint16_t method)
        : m_decoder(std::move(decoder)), m_cache(cache), m_method(method) {}
    LeasedDecoder(LeasedDecoder&& other) noexcept
        : m_decoder(std::move(other.m_decoder)), m_cache(other.m_cache), m_method(other.m_method) {}
    LeasedDecoder& operator=(LeasedDecoder&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_decoder = std::move(other.m_decoder);
            m_cache = other.m_cache;
            m_method = other.m_method;
        }
        return *this;
    }
    ~LeasedDecoder() { reset(); }

    explicit operator bool() const { return m_decoder != nullptr; }
    Decoder* operator->() const { return m_decoder.get(); }
    // Ends the loan now.
    void reset()
    {
        if (m_decoder && m_cache)
            m_cache->give(m_method, std::move(m_decoder));
        m_decoder.reset();
    }

private:
    std::unique_ptr<Decoder> m_decoder;
    DecoderCache* m_cache = nullptr;
    std::uint16_t m_method = 0;
};

// Method 8, 12 or 93 (stored data needs none); every other code fails with
// reason_unsupported_method.
Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method);

// Zstandard frames may ask for a window of at most 2^27 bytes (128 MiB), the ceiling the
// reference decoder applies by default; a frame asking for more is refused.
inline constexpr int zstd_window_log_max = 27;

} // namespace qv::zip::detail
