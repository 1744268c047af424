#include "facilities/fs_ops.hpp"

#include <optional>

#include "facilities/platform.hpp"
#include "facilities/scope.hpp"

namespace qv::facilities {
namespace fs = std::filesystem;
namespace {

std::expected<fs::path, std::string> checked(const fs::path& root, const std::string& path)
{
    auto target = scoped_path(root, path);
    if (!target)
        return std::unexpected(path_refusal(path));
    return *target;
}

} // namespace

std::expected<bool, std::string> file_exists(const fs::path& root, const std::string& path)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    std::error_code ec;
    fs::file_status status = fs::status(*target, ec);
    if (status.type() == fs::file_type::not_found)
        return false;
    if (ec)
        return std::unexpected("cannot look at " + path + ": " + ec.message());
    return true;
}

std::expected<std::string, std::string> read_text_file(const fs::path& root, const std::string& path)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    auto bytes = platform::read_file(*target);
    if (!bytes)
        return std::unexpected("cannot read " + path + ": " + bytes.error());
    if (!is_valid_utf8(*bytes))
        return std::unexpected("cannot read " + path + ": not valid UTF-8 text");
    return bytes;
}

std::expected<void, std::string> write_text_file(const fs::path& root, const std::string& path,
                                                 std::string_view contents)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    if (auto written = platform::replace_file(*target, contents); !written)
        return std::unexpected("cannot write " + path + ": " + written.error());
    return {};
}

std::expected<void, std::string> create_dir(const fs::path& root, const std::string& path, Recursion recursion)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    std::error_code ec;
    if (recursion == Recursion::Yes)
        fs::create_directories(*target, ec);
    else if (!fs::create_directory(*target, ec) && !ec)
        ec = std::make_error_code(std::errc::file_exists);
    if (ec)
        return std::unexpected("cannot create folder " + path + ": " + ec.message());
    return {};
}

std::expected<void, std::string> remove_dir(const fs::path& root, const std::string& path, Recursion recursion)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    if (recursion == Recursion::Yes) {
        if (auto removed = platform::remove_tree(*target); !removed)
            return std::unexpected("cannot remove folder " + path + ": " + removed.error());
        return {};
    }
    std::error_code ec;
    if (fs::symlink_status(*target, ec).type() != fs::file_type::directory)
        return std::unexpected("cannot remove folder " + path + ": not a folder");
    fs::remove(*target, ec);
    if (ec)
        return std::unexpected("cannot remove folder " + path + ": " + ec.message());
    return {};
}

std::expected<void, std::string> remove_file(const fs::path& root, const std::string& path)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    if (auto removed = platform::unlink_file(*target); !removed)
        return std::unexpected("cannot remove file " + path + ": " + removed.error());
    return {};
}

bool is_valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char lead = byte(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xbf; // the range of the second byte
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0)
                low = 0xa0; // overlong
            else if (lead == 0xed)
                high = 0x9f; // surrogates
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0)
                low = 0x90; // overlong
            else if (lead == 0xf4)
                high = 0x8f; // past U+10FFFF
        } else {
            return false;
        }
        if (text.size() - i < length)
            return false;
        if (byte(i + 1) < low || byte(i + 1) > high)
            return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((byte(i + k) & 0xc0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

} // namespace qv::facilities
