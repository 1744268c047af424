#pragma once

#include <string>

#include "commands/command.hpp"

namespace qv {

struct DigestArgs {
    std::string path; // the file to digest
};

// `hash_sha1`: the SHA-1 digest of the file's bytes as 40 lower-case hexadecimal
// digits (a JSON string), or an error text naming the path. One streaming pass
// through an 8,192-byte buffer; synchronous, emits nothing.
CommandResult hash_sha1(const DigestArgs&);

} // namespace qv
