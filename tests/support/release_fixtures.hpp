#pragma once

#include <filesystem>

// The releases of the staged-install tests: made on the build machine at build time
// (tests/support/release_fixtures.py, the target qv_release_fixtures), so a test under
// wine reads the very same archives.
namespace qv::test {

inline std::filesystem::path release_fixtures()
{
    return std::filesystem::path(QV_BINARY_DIR) / "tests" / "release-fixtures";
}

} // namespace qv::test
