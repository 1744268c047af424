#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The digests the launcher takes: SHA-1 over the system's own library, and the record
// of what a download wrote (record.hpp). It may call os; the commands and the transfer
// call it.
namespace qv {

// A running SHA-1 computation: OpenSSL's libcrypto on Linux, BCrypt on Windows.
class Sha1 {
public:
    // Nothing when the system's library cannot start one.
    static std::optional<Sha1> start();

    Sha1(Sha1&&) noexcept;
    Sha1& operator=(Sha1&&) noexcept;
    ~Sha1();

    bool update(const void* data, std::size_t size);
    bool update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }
    // The digest as 40 lower-case hexadecimal digits; nothing when the library fails.
    // Ends the computation.
    std::optional<std::string> finish_hex();

private:
    struct State; // the platform's own
    explicit Sha1(std::unique_ptr<State> state);
    // The digest, ending the computation (the state goes, whatever the outcome).
    bool finish(std::array<unsigned char, 20>& digest);

    std::unique_ptr<State> m_state;
};

} // namespace qv
