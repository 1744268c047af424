// The file-system operations while a folder on the way is swapped for a link to the
// outside, again and again: whatever the timing, nothing outside the root is read,
// written, created or removed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/posix/beneath.hpp"
#include "facilities/fs_ops.hpp"

namespace fs = std::filesystem;
using namespace qv::facilities;
namespace beneath = qv::os::beneath;
using namespace std::chrono_literals;

namespace {

// Every entry below `folder` with its content ("" for a folder, "->target" for a link).
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), folder).string();
        if (it->is_symlink()) {
            entries[name] = "->" + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            entries[name] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        } else {
            entries[name] = "";
        }
    }
    return entries;
}

// T/share is the root. share/d is a real folder and share/l a link to T/outside; a
// thread exchanges the two names atomically in a loop, so share/d is sometimes the link.
// T/outside holds the same names as share/d, with other content.
class Race {
public:
    Race()
    {
        std::string pattern = (fs::temp_directory_path() / "qv-race-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        top = fs::canonical(pattern);
        root = top / "share";
        outside = top / "outside";
        fs::create_directories(root / "d");
        fs::create_directories(outside / "victim" / "inner");
        std::ofstream(root / "d" / "f") << "inside";
        std::ofstream(outside / "f") << "outside";
        std::ofstream(outside / "victim" / "inner" / "file") << "precious";
        fs::create_directory_symlink(outside, root / "l");
        m_root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        real = ::open((root / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Race()
    {
        stop();
        ::close(real);
        ::close(m_root_fd);
        std::error_code ec;
        fs::remove_all(top, ec);
    }

    void start()
    {
        m_swapper = std::thread([this] {
            while (!m_stop.load(std::memory_order_relaxed)) {
                if (::renameat2(m_root_fd, "d", m_root_fd, "l", RENAME_EXCHANGE) == 0)
                    ++swaps;
            }
        });
    }
    void stop()
    {
        m_stop = true;
        if (m_swapper.joinable())
            m_swapper.join();
    }

    fs::path top, root, outside;
    int real = -1; // the real folder, wherever its name is at the moment
    std::atomic<long> swaps{0};

private:
    int m_root_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_swapper;
};

struct RaceOp {
    const char* name;
    // One attempt through share/d; true when it read what lies outside. What the others
    // do outside shows in the outside folder's snapshot.
    std::function<bool(Race&)> saw_outside;
};

void make_victim(int real)
{
    ::mkdirat(real, "victim", 0700);
    int victim = ::openat(real, "victim", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::mkdirat(victim, "inner", 0700);
    int inner = ::openat(victim, "inner", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(::openat(inner, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ::close(inner);
    ::close(victim);
}

const RaceOp race_ops[] = {
    {"Read",
     [](Race& race) {
         auto text = read_text_file(race.root, (race.root / "d" / "f").string());
         return text && *text == "outside";
     }},
    {"Write",
     [](Race& race) {
         (void)write_text_file(race.root, (race.root / "d" / "w").string(), "x");
         return false;
     }},
    {"CreateFolder",
     [](Race& race) {
         (void)create_dir(race.root, (race.root / "d" / "made" / "deeper").string(), Recursion::Yes);
         return false;
     }},
    {"RemoveTree",
     [](Race& race) {
         make_victim(race.real);
         (void)remove_dir(race.root, (race.root / "d" / "victim").string(), Recursion::Yes);
         return false;
     }},
};

class FacilitiesRace : public testing::TestWithParam<std::tuple<beneath::Resolver, RaceOp>> {
protected:
    void TearDown() override { beneath::force_walk(false); }
};

TEST_P(FacilitiesRace, NothingOutsideTheRootIsTouched)
{
    auto [resolver, op] = GetParam();
    beneath::force_walk(resolver == beneath::Resolver::Walk);
    Race race;
    auto before = snapshot(race.outside);
    race.start();
    int attempts = 0, leaks = 0;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (attempts < 20000 && std::chrono::steady_clock::now() < deadline) {
        ++attempts;
        if (op.saw_outside(race))
            ++leaks;
    }
    race.stop();
    EXPECT_GT(race.swaps.load(), 100) << "the swapping thread hardly ran";
    EXPECT_EQ(leaks, 0) << "of " << attempts << " attempts";
    EXPECT_EQ(snapshot(race.outside), before) << "after " << attempts << " attempts";
}

INSTANTIATE_TEST_SUITE_P(
    Ops, FacilitiesRace,
    testing::Combine(testing::Values(beneath::Resolver::Kernel, beneath::Resolver::Walk), testing::ValuesIn(race_ops)),
    [](const auto& test) {
        return std::string(std::get<0>(test.param) == beneath::Resolver::Kernel ? "Kernel" : "Walk") + "_"
            + std::get<1>(test.param).name;
    });

} // namespace
