/*
 * Turns the page's path text into one platform operation, and that operation's failure into text
 * for the page. The file and folder operations take the same route: `checked` splits the path
 * before anything reaches the disk, a platform function works on the names, and `failure_text`
 * words what went wrong. Nothing is kept between calls, so root and path come with each one.
 */
#include "facilities/fs_ops.hpp"

#include <optional>

#include "facilities/platform.hpp"
#include "facilities/scope.hpp"

namespace qv::facilities {
namespace fs = std::filesystem;
namespace {

std::expected<platform::Beneath, std::string> checked(const fs::path& root, const std::string& path)
{
    auto names = names_below(root, path);
    if (!names)
        return std::unexpected(path_refusal(path));
    return platform::Beneath{root, std::move(*names)};
}

// A link on the way is refused like a path outside the scope; other failures say what
// failed and why.
std::string failure_text(const std::string& what, const std::string& path, const platform::Failure& failure)
{
    // The cause is dropped for a link, so the page gets the same words as when `checked` refuses a
    // path and cannot tell the two apart.
    if (failure.link)
        return path_refusal(path);
    return what + " " + path + ": " + failure.cause;
}

} // namespace

std::expected<bool, std::string> file_exists(const fs::path& root, const std::string& path)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    auto found = platform::exists(*target);
    if (!found)
        return std::unexpected(failure_text("cannot look at", path, found.error()));
    // A missing entry arrives here as the value false; the error branch above is only for a look
    // that itself failed.
    return *found;
}

std::expected<std::string, std::string> read_text_file(const fs::path& root, const std::string& path)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    auto bytes = platform::read_file(*target);
    if (!bytes)
        return std::unexpected(failure_text("cannot read", path, bytes.error()));
    // Tested on the whole content after reading, so the page gets all of the text or none; an
    // empty file passes.
    if (!is_valid_utf8(*bytes))
        return std::unexpected("cannot read " + path + ": not valid UTF-8 text");
    return std::move(*bytes);
}

std::expected<void, std::string> write_text_file(const fs::path& root, const std::string& path,
                                                 std::string_view contents)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    if (auto written = platform::replace_file(*target, contents); !written)
        return std::unexpected(failure_text("cannot write", path, written.error()));
    return {};
}

std::expected<void, std::string> create_dir(const fs::path& root, const std::string& path, Recursion recursion)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    // With only "a" present, "a/b/c" succeeds with Yes, which makes "b" too, and fails with No,
    // because the parent of "c" is missing.
    auto made = recursion == Recursion::Yes ? platform::make_folders(*target) : platform::make_folder(*target);
    if (!made)
        return std::unexpected(failure_text("cannot create folder", path, made.error()));
    return {};
}

std::expected<void, std::string> remove_dir(const fs::path& root, const std::string& path, Recursion recursion)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    auto removed = recursion == Recursion::Yes ? platform::remove_tree(*target) : platform::remove_folder(*target);
    if (!removed)
        return std::unexpected(failure_text("cannot remove folder", path, removed.error()));
    return {};
}

std::expected<void, std::string> remove_file(const fs::path& root, const std::string& path)
{
    auto target = checked(root, path);
    if (!target)
        return std::unexpected(target.error());
    if (auto removed = platform::unlink_file(*target); !removed)
        return std::unexpected(failure_text("cannot remove file", path, removed.error()));
    return {};
}

// Takes one sequence per round: the lead byte fixes the length and the range of the second byte.
// Empty text is valid.
bool is_valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // The cast matters where char is signed: 0xc3 would read as -61 and pass the ASCII test
        // below.
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char lead = byte(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xbf; // the range of the second byte
        // 0xc0 and 0xc1 are left out because they could only encode values below 0x80, which fit
        // in one byte.
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            // For example, e0 9f bf would spell U+07FF, which already fits in two bytes.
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
        // Must come before the reads at i + 1 and beyond. As i < size, the subtraction cannot
        // wrap; a text ending in e2 82 has 2 bytes left of 3 and fails.
        if (text.size() - i < length)
            return false;
        if (byte(i + 1) < low || byte(i + 1) > high)
            return false;
        // Starts at 2 because the second byte has passed its narrower range; the others need only
        // the top bits 10.
        for (std::size_t k = 2; k < length; ++k) {
            if ((byte(i + k) & 0xc0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

} // namespace qv::facilities
