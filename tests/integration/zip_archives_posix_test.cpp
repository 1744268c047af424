// The ZIP reader's memory bound, shown in a child process with a capped address space.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/zip_fixtures.hpp"
#include "zip/archive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::zip;

// What an end record claims must not decide what the reader allocates: in a child whose
// address space is capped at 64 MiB above what it holds, each huge claim is refused
// like any damaged directory (a failed allocation would end the child otherwise).
TEST(ZipReader, HugeDirectoryClaimsAreRefusedInBoundedMemory)
{
    fs::path fixtures = qv::test::zip_fixtures(); // made before the fork
    for (const char* name : {"ours-directory-1gib.zip", "ours-directory-1gib-count.zip",
                             "ours-zip64-directory-197gb.zip", "ours-zip64-directory-197gb-count.zip"}) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            long pages = 0;
            std::FILE* statm = std::fopen("/proc/self/statm", "r");
            if (!statm || std::fscanf(statm, "%ld", &pages) != 1)
                ::_exit(10);
            std::fclose(statm);
            rlimit cap{};
            cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (64 << 20);
            if (::setrlimit(RLIMIT_AS, &cap) != 0)
                ::_exit(11);
            try {
                auto source = FileSource::open(fixtures / name);
                if (!source)
                    ::_exit(4);
                auto archive = Archive::open(std::move(*source));
                ::_exit(archive ? 1 : archive.error().code == Errc::InvalidArchive ? 0 : 2);
            } catch (const std::bad_alloc&) {
                ::_exit(3);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << name;
        EXPECT_EQ(WEXITSTATUS(status), 0) << name << " (1: opened, 2: another error, 3: out of memory)";
    }
}

} // namespace
