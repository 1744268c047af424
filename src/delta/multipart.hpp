#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/detail.hpp"

// The body of a 206 answer to a request of several byte ranges: "multipart/byteranges",
// each part a head with its Content-Range and then exactly that many bytes.
namespace qv::delta {

// The boundary a Content-Type value names, when it is "multipart/byteranges"; nothing
// for any other type.
std::optional<std::string> byteranges_boundary(std::string_view content_type);

// Reads such a body as it arrives, in pieces of any size.
class MultipartReader {
public:
    // A part's head is read: false refuses the part (and the body).
    using PartFn = std::function<bool(const transfer::ContentRange&)>;
    // Bytes of a part's data and where they belong: false stops the body.
    using DataFn = std::function<bool(std::uint64_t offset, std::string_view bytes)>;

    MultipartReader(std::string boundary, PartFn part, DataFn data);

    // False once the body breaks the format or a callback refused; error() says why.
    bool feed(std::string_view bytes);
    // The closing delimiter has been read.
    bool finished() const { return m_state == State::Epilogue; }
    const std::string& error() const { return m_error; }

private:
    enum class State { Preamble, Headers, Data, AfterData, Delimiter, Epilogue, Failed };

    bool on_line(std::string_view line);
    bool fail(std::string why);

    std::string m_delimiter; // "--" and the boundary
    PartFn m_part;
    DataFn m_data;
    State m_state = State::Preamble;
    std::string m_line;
    std::size_t m_preamble = 0;
    std::optional<transfer::ContentRange> m_range;
    std::uint64_t m_at = 0;   // where the next data byte belongs
    std::uint64_t m_left = 0; // data bytes of the part still to come
    std::string m_error;
};

} // namespace qv::delta
