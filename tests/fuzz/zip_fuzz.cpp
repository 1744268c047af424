// libFuzzer target: open an archive from memory and read every entry to its end, and
// put every name through the entry-path rule. Any crash, sanitizer report or timeout
// is a bug; failures to open or read are expected answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "zip/archive.hpp"
#include "zip/names.hpp"

namespace {

// Bounds the work per input, so a legitimately huge (but tiny compressed) entry does
// not stall the fuzzer; the size checks at the end are covered by small entries.
constexpr std::uint64_t max_output = 16 << 20;

void check_path(const std::string& name)
{
    std::string path = qv::zip::relative_path(name);
    if (path.empty())
        return;
    // The rule's promise: nothing that could leave the destination.
    if (path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos ||
        path == ".." || path.starts_with("../") || path.ends_with("/..") ||
        path.find("/../") != std::string::npos || path == "." || path.starts_with("./") ||
        path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto bytes = std::span(reinterpret_cast<const std::byte*>(data), size);
    auto archive = qv::zip::Archive::open(std::make_unique<qv::zip::MemorySource>(bytes));
    if (!archive)
        return 0;
    std::byte buffer[8192];
    std::uint64_t produced = 0;
    for (std::size_t i = 0; i < archive->size() && produced < max_output; ++i) {
        check_path(archive->entry(i).name);
        auto reader = archive->open_entry(i);
        if (!reader)
            continue;
        for (;;) {
            auto n = reader->read(buffer);
            if (!n || *n == 0)
                break;
            if (*n > sizeof buffer)
                std::abort();
            produced += *n;
            if (produced >= max_output)
                break;
        }
    }
    return 0;
}
