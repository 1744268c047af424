#include "chunks/chunks.hpp"

#include <algorithm>

#include <sodium.h>
#include <zlib.h>

namespace qv::chunks {

namespace {

constexpr int level = 6;
constexpr int window_bits = -15; // raw Deflate: the pieces sit inside a ZIP entry
constexpr int mem_level = 8;
constexpr std::size_t stored_block = 65535;

const Bytef* in_ptr(std::span<const std::byte> bytes)
{
    return reinterpret_cast<const Bytef*>(bytes.data());
}

// Stored blocks, none final, each with its own header: byte-aligned like a flushed piece,
// so they concatenate with deflated pieces into one stream.
void append_blocks(std::span<const std::byte> raw, std::string& out)
{
    for (std::size_t at = 0; at < raw.size(); at += stored_block) {
        const auto n = static_cast<unsigned>(std::min(stored_block, raw.size() - at));
        const unsigned complement = ~n & 0xffffu;
        const char header[5] = {0, static_cast<char>(n & 0xff), static_cast<char>(n >> 8),
                                static_cast<char>(complement & 0xff), static_cast<char>(complement >> 8)};
        out.append(header, sizeof header);
        out.append(reinterpret_cast<const char*>(raw.data() + at), n);
    }
}

std::size_t blocks_size(std::size_t raw_size)
{
    return raw_size + 5 * ((raw_size + stored_block - 1) / stored_block);
}

} // namespace

struct Packer::State {
    z_stream stream{};
    bool ready = false;
    ~State()
    {
        if (ready)
            deflateEnd(&stream);
    }
};

Packer::Packer() : m_state(std::make_unique<State>())
{
    m_state->ready = deflateInit2(&m_state->stream, level, Z_DEFLATED, window_bits, mem_level, Z_DEFAULT_STRATEGY) == Z_OK;
}

Packer::~Packer() = default;

std::string compressor()
{
    return std::string("zlib ") + zlibVersion() + " deflate level 6 raw window 15 memlevel 8 default strategy, full flush per piece";
}

Digest hash(std::span<const std::byte> bytes)
{
    // Picks the fastest implementation once; BLAKE2b works without it too.
    [[maybe_unused]] static const int init = sodium_init();
    Digest digest{};
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(), in_ptr(bytes), bytes.size(),
                       nullptr, 0);
    return digest;
}

bool Packer::reproduce(std::span<const std::byte> raw, Kind kind, std::string& out)
{
    if (kind == Kind::Raw) {
        out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
        return true;
    }
    if (kind == Kind::Blocks) {
        append_blocks(raw, out);
        return true;
    }
    z_stream& s = m_state->stream;
    if (!m_state->ready || deflateReset(&s) != Z_OK)
        return false;
    const std::size_t start = out.size();
    // Room for the worst case and the flush's empty stored block; grown if ever short.
    std::size_t room = deflateBound(&s, static_cast<uLong>(raw.size())) + 16;
    out.resize(start + room);
    s.next_in = const_cast<Bytef*>(in_ptr(raw));
    s.avail_in = static_cast<uInt>(raw.size());
    std::size_t written = 0;
    for (;;) {
        s.next_out = reinterpret_cast<Bytef*>(out.data() + start + written);
        s.avail_out = static_cast<uInt>(room - written);
        const int rc = deflate(&s, Z_FULL_FLUSH);
        written = room - s.avail_out;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            out.resize(start);
            return false;
        }
        if (s.avail_in == 0 && s.avail_out != 0)
            break;
        room += room / 2 + 64;
        out.resize(start + room);
    }
    out.resize(start + written);
    return true;
}

Kind Packer::pack(std::span<const std::byte> raw, std::uint16_t method, std::string& out)
{
    if (method == 0) {
        reproduce(raw, Kind::Raw, out);
        return Kind::Raw;
    }
    const std::size_t start = out.size();
    // Deflating saves less than 2 %: stored blocks, which cost the launcher nothing to make.
    if (reproduce(raw, Kind::Deflated, out) && (out.size() - start) * 50 <= raw.size() * 49)
        return Kind::Deflated;
    out.resize(start);
    append_blocks(raw, out);
    return Kind::Blocks;
}

std::expected<std::string, std::string> unpack(std::span<const std::byte> packed, Kind kind, std::uint32_t raw_size)
{
    if (kind == Kind::Raw) {
        if (packed.size() != raw_size)
            return std::unexpected(std::string("a stored piece of another size"));
        return std::string(reinterpret_cast<const char*>(packed.data()), packed.size());
    }
    if (kind == Kind::Blocks && packed.size() != blocks_size(raw_size))
        return std::unexpected(std::string("stored blocks of another size"));
    if (raw_size > max_piece)
        return std::unexpected(std::string("a piece over the largest size"));

    z_stream s{};
    if (inflateInit2(&s, window_bits) != Z_OK)
        return std::unexpected(std::string("the decompressor could not start"));
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&s};

    // One byte of room beyond the size, so that a piece with more bytes is seen.
    std::string raw(std::size_t{raw_size} + 1, '\0');
    s.next_in = const_cast<Bytef*>(in_ptr(packed));
    s.avail_in = static_cast<uInt>(packed.size());
    s.next_out = reinterpret_cast<Bytef*>(raw.data());
    s.avail_out = static_cast<uInt>(raw.size());
    // Block by block, so that the end is known to fall on a block's end, byte-aligned.
    while (s.avail_in > 0) {
        const int rc = inflate(&s, Z_BLOCK);
        if (rc == Z_STREAM_END)
            return std::unexpected(std::string("a final block inside a piece"));
        if (s.total_out > raw_size)
            return std::unexpected(std::string("more bytes than the piece holds"));
        if (rc != Z_OK)
            return std::unexpected(std::string("bad Deflate data: ") + (s.msg ? s.msg : "no progress"));
    }
    if ((s.data_type & 64) != 0)
        return std::unexpected(std::string("a final block inside a piece"));
    if ((s.data_type & 128) == 0 || (s.data_type & 7) != 0)
        return std::unexpected(std::string("a piece that ends inside a block"));
    if (s.total_out != raw_size)
        return std::unexpected(std::string("fewer bytes than the piece holds"));
    raw.resize(raw_size);
    return raw;
}

} // namespace qv::chunks
