#pragma once

#include <optional>
#include <string>

#include "os/file.hpp"

// What `download_file` learnt of the bytes it wrote, so that `hash_sha1` need not read
// them again. Kept in the process only: the launch flow checks an archive in the same
// run that downloaded it, and a record that no other process can write cannot be
// forged or left stale by one. Only regular files are recorded or looked up.
namespace qv::digest_record {

// After the last write, from the open file: its identity then, and the SHA-1 digest of
// everything in it.
void remember(const os::FileIdentity& written, std::string hex_digest);

// The recorded digest, when `now` (the file as it is now) is the very file written:
// same file, size, modification and change times. Anything else: nothing.
std::optional<std::string> recall(const os::FileIdentity& now);

} // namespace qv::digest_record
