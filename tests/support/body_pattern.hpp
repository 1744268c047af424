#pragma once

#include <cstdint>
#include <string>

// The bodies of tests/support/http_test_server.py: byte i is
// ((i * 2654435761) mod 2^32 >> 13) & 0xff, so a test knows every byte it should get.
namespace qv::test {

inline unsigned char pattern_byte(std::uint64_t i)
{
    auto x = static_cast<std::uint32_t>(i * 2654435761u);
    return static_cast<unsigned char>((x >> 13) & 0xff);
}

inline std::string pattern(std::uint64_t first, std::uint64_t end)
{
    std::string bytes;
    bytes.reserve(end - first);
    for (std::uint64_t i = first; i < end; ++i)
        bytes += static_cast<char>(pattern_byte(i));
    return bytes;
}

} // namespace qv::test
