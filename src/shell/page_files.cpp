#include "shell/page_files.hpp"

#include <brotli/decode.h>

namespace qv {

std::optional<PageFile> find_page_file(std::span<const EmbeddedFile> files, std::string_view path)
{
    if (path.empty() || path == "/")
        path = "/index.html";
    for (const auto& file : files) {
        if (file.path != path)
            continue;
        PageFile page{std::string(file.mime), std::string(file.size, '\0')};
        size_t size = file.size;
        if (BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &size,
                                    reinterpret_cast<uint8_t*>(page.bytes.data()))
                != BROTLI_DECODER_RESULT_SUCCESS
            || size != file.size)
            return std::nullopt;
        return page;
    }
    return std::nullopt;
}

} // namespace qv
