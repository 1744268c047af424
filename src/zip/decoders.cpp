#include "zip/decoders.hpp"

#include <algorithm>
#include <climits>

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace qv::zip::detail {
namespace {

// The C libraries count in unsigned int; larger spans are simply fed in parts.
unsigned clamp_uint(std::size_t n) { return static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX)); }

Unexpected damaged() { return fail(Errc::DamagedData, "Damaged compressed data"); }

class DeflateDecoder final : public Decoder {
public:
    DeflateDecoder() = default;
    ~DeflateDecoder() override
    {
        if (m_ready)
            inflateEnd(&m_z);
    }
    DeflateDecoder(const DeflateDecoder&) = delete;
    DeflateDecoder& operator=(const DeflateDecoder&) = delete;

    bool init()
    {
        // Negative window bits: raw Deflate data, as ZIP stores it.
        m_ready = inflateInit2(&m_z, -MAX_WBITS) == Z_OK;
        return m_ready;
    }

    Result<Step> run(std::span<const std::byte> in, std::span<std::byte> out, bool) override
    {
        // zlib does not write through next_in; its interface just lacks the const.
        m_z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in.data()));
        m_z.avail_in = clamp_uint(in.size());
        m_z.next_out = reinterpret_cast<Bytef*>(out.data());
        m_z.avail_out = clamp_uint(out.size());
        unsigned in_before = m_z.avail_in, out_before = m_z.avail_out;
        int rc = inflate(&m_z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return damaged();
        return Step{in_before - m_z.avail_in, out_before - m_z.avail_out, rc == Z_STREAM_END};
    }

    bool reset() override { return inflateReset(&m_z) == Z_OK; }

private:
    z_stream m_z{};
    bool m_ready = false;
};

class Bzip2Decoder final : public Decoder {
public:
    Bzip2Decoder() = default;
    ~Bzip2Decoder() override
    {
        if (m_ready)
            BZ2_bzDecompressEnd(&m_bz);
    }
    Bzip2Decoder(const Bzip2Decoder&) = delete;
    Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

    bool init()
    {
        m_ready = BZ2_bzDecompressInit(&m_bz, 0, 0) == BZ_OK;
        return m_ready;
    }

    Result<Step> run(std::span<const std::byte> in, std::span<std::byte> out, bool) override
    {
        m_bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
        m_bz.avail_in = clamp_uint(in.size());
        m_bz.next_out = reinterpret_cast<char*>(out.data());
        m_bz.avail_out = clamp_uint(out.size());
        unsigned in_before = m_bz.avail_in, out_before = m_bz.avail_out;
        int rc = BZ2_bzDecompress(&m_bz);
        if (rc != BZ_OK && rc != BZ_STREAM_END)
            return damaged();
        return Step{in_before - m_bz.avail_in, out_before - m_bz.avail_out, rc == BZ_STREAM_END};
    }

private:
    bz_stream m_bz{};
    bool m_ready = false;
};

class ZstdDecoder final : public Decoder {
public:
    bool init()
    {
        if (!m_ctx)
            return false;
        return !ZSTD_isError(ZSTD_DCtx_setParameter(m_ctx.get(), ZSTD_d_windowLogMax, zstd_window_log_max));
    }

    Result<Step> run(std::span<const std::byte> in, std::span<std::byte> out, bool last) override
    {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        std::size_t rc = ZSTD_decompressStream(m_ctx.get(), &output, &input);
        if (ZSTD_isError(rc)) {
            if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
                return fail(Errc::DamagedData, "Zstandard window too large");
            return damaged();
        }
        // 0: a frame is complete and flushed. Further frames may follow, as in the
        // reference decoder; the stream ends with the last one.
        return Step{input.pos, output.pos, rc == 0 && input.pos == in.size() && last};
    }

    // Keeps the parameters, the window ceiling among them.
    bool reset() override { return !ZSTD_isError(ZSTD_DCtx_reset(m_ctx.get(), ZSTD_reset_session_only)); }

private:
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> m_ctx{ZSTD_createDCtx(), &ZSTD_freeDCtx};
};

template <class D>
Result<std::unique_ptr<Decoder>> make()
{
    auto d = std::make_unique<D>();
    if (!d->init())
        return fail(Errc::Io, "Out of memory for the decompressor");
    return std::unique_ptr<Decoder>(std::move(d));
}

} // namespace

Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method)
{
    switch (method) {
    case 8: return make<DeflateDecoder>();
    case 12: return make<Bzip2Decoder>();
    case 93: return make<ZstdDecoder>();
    default: return fail(Errc::UnsupportedMethod, reason_unsupported_method);
    }
}

Result<std::unique_ptr<Decoder>> DecoderCache::take(std::uint16_t method)
{
    {
        std::scoped_lock lock(m_mutex);
        std::unique_ptr<Decoder>* slot = method == 8 ? &m_deflate : method == 93 ? &m_zstd : nullptr;
        if (slot && *slot)
            return std::move(*slot);
    }
    return make_decoder(method);
}

void DecoderCache::give(std::uint16_t method, std::unique_ptr<Decoder> decoder)
{
    if (!decoder || !decoder->reset())
        return;
    std::scoped_lock lock(m_mutex);
    if (method == 8)
        m_deflate = std::move(decoder);
    else if (method == 93)
        m_zstd = std::move(decoder);
}

} // namespace qv::zip::detail
