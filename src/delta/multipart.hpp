#pragma once

#include <cstddef>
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

// Reads such a body as it arrives, in pieces of any size, and refuses one that says more
// than was asked: more parts or data bytes than the request's, part heads of many or long
// lines, much after the closing delimiter. A body that never ends is refused at a bound.
class MultipartReader {
public:
    // What the request allows.
    struct Bounds {
        std::size_t parts = 0;
        std::uint64_t bytes = 0; // of the parts' data together
    };
    // A part's head is read: false refuses the part (and the body).
    using PartFn = std::function<bool(const transfer::ContentRange&)>;
    // Bytes of a part's data and where they belong: false stops the body.
    using DataFn = std::function<bool(std::uint64_t offset, std::string_view bytes)>;

    MultipartReader(std::string boundary, Bounds bounds, PartFn part, DataFn data);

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
    Bounds m_bounds;
    PartFn m_part;
    DataFn m_data;
    State m_state = State::Preamble;
    std::string m_line;
    std::size_t m_preamble = 0;
    std::size_t m_epilogue = 0;
    std::size_t m_head_lines = 0; // of the part being read
    std::size_t m_parts = 0;
    std::uint64_t m_data_bytes = 0; // of the parts so far
    std::optional<transfer::ContentRange> m_range;
    std::uint64_t m_at = 0;   // where the next data byte belongs
    std::uint64_t m_left = 0; // data bytes of the part still to come
    std::string m_error;
};

} // namespace qv::delta
