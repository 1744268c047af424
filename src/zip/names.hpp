#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv::zip {

// An entry name as UTF-8: the stored bytes read as UTF-8 (invalid sequences become
// U+FFFD), as IBM code page 437, or as UTF-8 where they are valid UTF-8 and code page 437
// where not: writers that leave bit 11 unset store the system's UTF-8 names as they are,
// and a name in code page 437 beyond ASCII is seldom valid UTF-8.
enum class NameEncoding { Cp437, Utf8, Utf8WhereValid };
std::string decode_name(std::span<const std::byte> raw, NameEncoding);

// The entry's path below the destination: cut at the first NUL,
// "/" and "\" both separate, a drive or network-share prefix, a root, "." and ".." are
// dropped, the ordinary components are joined with "/". Empty when nothing is left.
// No result can lead outside the folder it is joined to.
std::string relative_path(std::string_view name);

} // namespace qv::zip
