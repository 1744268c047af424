#include "commands/digest.hpp"

#include <array>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/unique_fd.hpp"

namespace qv {
namespace {

constexpr size_t read_buffer_size = 8192; // part of the command's contract

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using DigestMethod = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

std::string to_hex(const unsigned char* bytes, unsigned int size)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0f];
    }
    return hex;
}

} // namespace

CommandResult hash_sha1(const DigestArgs& args)
{
    UniqueFd file(::open(args.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::unexpected("File " + quoted(args.path) + " does not exist");
        return std::unexpected("Cannot open file " + quoted(args.path) + " for reading");
    }
    struct stat entry {};
    if (::fstat(file.get(), &entry) == 0 && S_ISDIR(entry.st_mode))
        return std::unexpected("Path " + quoted(args.path) + " is a folder, not a file");
    // Doubles the kernel's read-ahead for a cold file; harmless when it is cached.
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // An explicit fetch spares OpenSSL 3 the implicit look-up in EVP_DigestInit_ex.
    DigestMethod sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr), &EVP_MD_free);
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!sha1 || !context || EVP_DigestInit_ex(context.get(), sha1.get(), nullptr) != 1)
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
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return std::unexpected("Cannot compute the SHA-1 digest of " + quoted(args.path));
    }

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != 20)
        return std::unexpected("Cannot compute the SHA-1 digest of " + quoted(args.path));
    return Json(to_hex(digest.data(), size));
}

} // namespace qv
