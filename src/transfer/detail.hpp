#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Pure pieces of `download_file`, apart so that unit tests can reach them.
namespace qv::transfer {

// The per-chunk log message: "downloaded total fraction", the counts as decimal
// integers and the fraction as the shortest round-trip decimal without exponent
// ("512 2048 0.25", "2048 2048 1", "1 100000 0.00001").
std::string progress_message(std::uint64_t downloaded, std::uint64_t total);

// downloaded ÷ total, both as doubles; the same value goes to the log record and
// to "PROGRESS".
double progress_fraction(std::uint64_t downloaded, std::uint64_t total);

// "Content-Range: bytes first-last/complete" of a 206 answer; complete is absent for "*".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete;
};

// Parses the value of a Content-Range header field (without the name). Nothing for
// anything but a satisfied byte range.
std::optional<ContentRange> parse_content_range(std::string_view value);

// True when a header line is "name:" followed by the value, the name compared
// without regard to case; `value` receives the value without surrounding blanks.
bool header_field(std::string_view line, std::string_view name, std::string_view& value);

} // namespace qv::transfer
