#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

// What `download_file` learnt of the bytes it wrote, so that `hash_sha1` need not read
// them again. Kept in the process only: the launch flow checks an archive in the same
// run that downloaded it, and a record that no other process can write cannot be
// forged or left stale by one.
namespace qv::digest_record {

// After the last write, from the open file: its identity then, and the SHA-1 digest of
// everything in it. A file that is not regular is not recorded.
void remember(const struct stat& written, std::string hex_digest);

// The recorded digest, when `now` (the file as it is now) is the very file written:
// same device, inode, size, modification and change times. Anything else: nothing.
std::optional<std::string> recall(const struct stat& now);

} // namespace qv::digest_record
