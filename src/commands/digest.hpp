#pragma once

#include <string>

#include "commands/command.hpp"

namespace qv {

struct DigestArgs {
    std::string path; // the file to digest
};

// `hash_sha1`: the SHA-1 digest of the file's bytes as 40 lower-case hexadecimal
// digits (a JSON string), or an error text naming the path. One streaming pass through
// an 8,192-byte buffer, emitting "HASH_PROGRESS" { progress } at most ten times a
// second and once at the end; a file that `download_file` wrote and nothing touched
// since is answered from the digest taken while it was written. Blocks, so it runs as
// a task.
CommandResult hash_sha1(const DigestArgs&, EventSink&);

} // namespace qv
