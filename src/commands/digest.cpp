#include "commands/digest.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/digest_record.hpp"
#include "commands/progress.hpp"
#include "commands/sha1.hpp"
#include "commands/unique_fd.hpp"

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
    UniqueFd file(::open(args.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::unexpected("File " + quoted(args.path) + " does not exist");
        return std::unexpected("Cannot open file " + quoted(args.path) + " for reading");
    }
    struct stat entry {};
    if (::fstat(file.get(), &entry) != 0)
        entry = {}; // unknown: read it, without a length for the progress
    if (S_ISDIR(entry.st_mode))
        return std::unexpected("Path " + quoted(args.path) + " is a folder, not a file");
    ProgressReporter progress(events, "HASH_PROGRESS", entry.st_size > 0 ? static_cast<std::uint64_t>(entry.st_size) : 0);
    if (auto recorded = digest_record::recall(entry)) {
        progress.finish();
        return Json(*recorded);
    }
    // Doubles the kernel's read-ahead for a cold file; harmless when it is cached.
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    auto sha1 = Sha1::start();
    if (!sha1)
        return std::unexpected("Cannot compute the SHA-1 digest of " + quoted(args.path));
    alignas(64) std::array<unsigned char, read_buffer_size> buffer;
    for (;;) {
        ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected("Failed to read file " + quoted(args.path));
        }
        if (!sha1->update(buffer.data(), static_cast<size_t>(n)))
            return std::unexpected("Cannot compute the SHA-1 digest of " + quoted(args.path));
        progress.advance(static_cast<std::uint64_t>(n));
    }
    auto digest = sha1->finish_hex();
    if (!digest)
        return std::unexpected("Cannot compute the SHA-1 digest of " + quoted(args.path));
    progress.finish();
    return Json(*digest);
}

} // namespace qv
