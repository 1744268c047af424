#pragma once

#include <string>
#include <utility>
#include <version>

// Errors of the ZIP reader. The reader is also compiled by clang 14 for the fuzz target,
// whose libstdc++ 12 <expected> is switched off (it needs C++20 concepts that clang 14
// lacks), so the fuzz build gets a small stand-in with the same subset of the interface.
namespace qv::zip {

enum class Errc {
    Io,                 // the source could not be read
    InvalidArchive,     // no end-of-central-directory record, damaged directory, overlap
    UnsupportedArchive, // a multi-disk archive
    UnsupportedMethod,  // reason_unsupported_method
    PasswordRequired,   // reason_password_required
    DamagedEntry,       // local header damaged or disagreeing with the central directory
    DamagedData,        // decompression error, a stream too short or too long
    InvalidChecksum,    // reason_invalid_checksum
};

// The three reasons that the extraction command's error texts must contain.
inline constexpr const char* reason_unsupported_method = "Compression method not supported";
inline constexpr const char* reason_password_required = "Password required to decrypt file";
inline constexpr const char* reason_invalid_checksum = "Invalid checksum";

struct Error {
    Errc code;
    std::string message; // one short English phrase, e.g. "Damaged local file header"
};

} // namespace qv::zip

#if defined(__cpp_lib_expected)

#include <expected>

namespace qv::zip {
template <class T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;
} // namespace qv::zip

#else

#include <variant>

namespace qv::zip {

class Unexpected {
public:
    explicit Unexpected(Error e) : m_error(std::move(e)) {}
    Error& error() { return m_error; }

private:
    Error m_error;
};

template <class T>
class Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Unexpected u) : m_v(std::in_place_index<1>, std::move(u.error())) {}
    bool has_value() const { return m_v.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return std::get<0>(m_v); }
    const T& operator*() const { return std::get<0>(m_v); }
    T* operator->() { return &std::get<0>(m_v); }
    const T* operator->() const { return &std::get<0>(m_v); }
    T& value() { return std::get<0>(m_v); }
    const Error& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

} // namespace qv::zip

#endif

namespace qv::zip {
inline Unexpected fail(Errc code, std::string message) { return Unexpected(Error{code, std::move(message)}); }
} // namespace qv::zip
