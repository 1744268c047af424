#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The ZIP fixtures, made at test time by tests/support/zip_fixtures.py in the build
// folder: once per change of the generator, by whichever test process comes first (the
// others wait on a lock).
#ifndef QV_PYTHON
#define QV_PYTHON "python3"
#endif

namespace qv::test {

inline std::filesystem::path zip_fixtures()
{
    static const std::filesystem::path dir = [] {
        namespace fs = std::filesystem;
        fs::path out = fs::path(QV_BINARY_DIR) / "tests" / "zip-fixtures";
        fs::path support = fs::path(QV_SOURCE_DIR) / "tests" / "support";
        fs::create_directories(out.parent_path());
        int lock = ::open((out.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
            std::perror("zip fixtures lock");
            std::abort();
        }
        fs::path stamp = out / ".stamp";
        auto newest = std::max(fs::last_write_time(support / "zip_fixtures.py"),
                               fs::last_write_time(support / "zipwriter.py"));
        if (!fs::exists(stamp) || fs::last_write_time(stamp) < newest) {
            std::string command = std::string(QV_PYTHON) + " '" + (support / "zip_fixtures.py").string() + "' '" + out.string() + "'";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "zip fixtures: '%s' failed\n", command.c_str());
                std::abort();
            }
        }
        ::close(lock);
        return out;
    }();
    return dir;
}

} // namespace qv::test
