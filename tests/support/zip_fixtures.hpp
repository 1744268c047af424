#pragma once

#include <filesystem>

// The ZIP fixtures: made on the build machine at build time (tests/support/zip_fixtures.py,
// the target qv_zip_fixtures), so a test under wine reads the very same archives.
namespace qv::test {

inline std::filesystem::path zip_fixtures()
{
    return std::filesystem::path(QV_BINARY_DIR) / "tests" / "zip-fixtures";
}

} // namespace qv::test
