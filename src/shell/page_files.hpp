#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "shell/window.hpp"

namespace qv {

// A page file carried inside the program, Brotli-compressed.
struct EmbeddedFile {
    std::string_view path; // "/index.html"
    std::string_view mime;
    std::span<const unsigned char> compressed;
    std::size_t size;
};

// Generated at build time from the built page.
std::span<const EmbeddedFile> embedded_page_files();

// Looks a file up by path and decompresses it; "/" means "/index.html".
std::optional<PageFile> find_page_file(std::span<const EmbeddedFile> files, std::string_view path);

} // namespace qv
