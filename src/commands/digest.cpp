#include "commands/digest.hpp"

#include <array>
#include <cstddef>

#include "digest/record.hpp"
#include "events/progress.hpp"
#include "digest/sha1.hpp"
#include "os/file.hpp"
#include "os/path.hpp"

namespace qv {
namespace {

constexpr size_t read_buffer_size = 8192; // part of the command's contract

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

} // namespace

CommandResult hash_sha1(const DigestArgs& args, EventSink& events)
{
    auto file = os::open_file(os::path_from_utf8(args.path));
    if (!file) {
        if (file.error() == std::errc::no_such_file_or_directory || file.error() == std::errc::not_a_directory)
            return std::unexpected("File " + quoted(args.path) + " does not exist");
        return std::unexpected("Cannot open file " + quoted(args.path) + " for reading");
    }
    // Unknown: read it, without a length for the progress.
    os::FileInfo info = os::file_info(file->get()).value_or(os::FileInfo{});
    if (info.type == os::FileType::Directory)
        return std::unexpected("Path " + quoted(args.path) + " is a folder, not a file");
    ProgressReporter progress(events, "HASH_PROGRESS", info.size);
    if (info.type == os::FileType::Regular) {
        auto identity = os::file_identity(file->get());
        std::optional<std::string> recorded;
        if (identity)
            recorded = digest_record::recall(*identity);
        if (recorded) {
            progress.finish();
            return Json(*recorded);
        }
    }
    // Doubles the kernel's read-ahead for a cold file; harmless when it is cached.
    os::advise_sequential(file->get());

    auto sha1 = Sha1::start();
    if (!sha1)
        return std::unexpected("Cannot compute the SHA-1 digest of " + quoted(args.path));
    alignas(64) std::array<std::byte, read_buffer_size> buffer;
    for (;;) {
        auto n = os::read_some(file->get(), buffer);
        if (!n)
            return std::unexpected("Failed to read file " + quoted(args.path));
        if (*n == 0)
            break;
        if (!sha1->update(buffer.data(), *n))
            return std::unexpected("Cannot compute the SHA-1 digest of " + quoted(args.path));
        progress.advance(*n);
    }
    auto digest = sha1->finish_hex();
    if (!digest)
        return std::unexpected("Cannot compute the SHA-1 digest of " + quoted(args.path));
    progress.finish();
    return Json(*digest);
}

} // namespace qv
