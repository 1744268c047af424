// The single-instance plug-in on real folders, locks and sockets, served by the real
// GLib main loop: where the lock goes, hand-over, and what an unlucky user or a
// hostile one can do to it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plugins/single_instance.hpp"
#include "shell/app.hpp"

namespace fs = std::filesystem;
using namespace qv;
using namespace std::chrono_literals;

namespace {

const std::string bundle = "com.tandrelstudiosinc.quorvale";
const std::string lock_name = bundle + "-sim.lock";
const std::string socket_name = bundle + "-sic.sock";

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "qv-si-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

std::unique_ptr<App> make_app()
{
    AppConfig config;
    config.package.name = "Quorvale";
    config.bundle_identifier = bundle;
    return std::make_unique<App>(Context{config, nullptr}, std::vector<std::unique_ptr<Plugin>>{}, CommandTable{},
                                 std::map<std::string, FacilityHandler, std::less<>>{});
}

// Runs the default main loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One launcher start: the plug-in and what reached its second-launch callback.
struct Start {
    Start(std::vector<std::string> args, const std::optional<fs::path>& runtime, const fs::path& data)
        : plugin(std::move(args), [this](App&, const SecondLaunch& launch) { received.push_back(launch); })
    {
        plugin.use_folders(runtime ? std::optional<std::string>(runtime->string()) : std::nullopt, data.string());
    }
    std::vector<SecondLaunch> received;
    SingleInstancePlugin plugin;
};

class SingleInstance : public testing::Test {
protected:
    fs::path runtime() const { return m_runtime.path(); }
    fs::path data() const { return m_data.path() / "home" / ".local" / "share"; }
    fs::path fallback() const { return data() / bundle / "run"; }

    void SetUp() override { fs::permissions(runtime(), fs::perms(0700)); }

    // A second start hands its arguments to `first`.
    void expect_hand_over(Start& first, const std::optional<fs::path>& runtime_dir, std::size_t already = 0)
    {
        Start second({"/opt/quorvale", "--x"}, runtime_dir, data());
        auto outcome = second.plugin.setup(*app);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, SetupOutcome::EndProcess);
        ASSERT_TRUE(pump_until([&] { return first.received.size() > already; }));
        EXPECT_EQ(first.received.back().args, (std::vector<std::string>{"/opt/quorvale", "--x"}));
    }

    std::unique_ptr<App> app = make_app();

private:
    TempFolder m_runtime;
    TempFolder m_data;
};

enum class Runtime { Unset, Private, PrivateLongPath, GroupReadable, WorldWritable, OtherUsers };

struct Place {
    const char* name;
    Runtime runtime;
    bool long_home; // a local data folder far past the 108 bytes of a socket address
    bool used;      // whether the runtime folder is used, or our fallback
};

class SingleInstancePlace : public SingleInstance, public testing::WithParamInterface<Place> {};

TEST_P(SingleInstancePlace, LockInTheRightFolderAndHandOver)
{
    const Place& place = GetParam();
    std::optional<fs::path> runtime_dir;
    fs::path home_data = data();
    if (place.long_home)
        home_data = data() / std::string(60, 'h') / std::string(60, 'o') / "share";
    switch (place.runtime) {
    case Runtime::Unset: break;
    case Runtime::Private: runtime_dir = runtime(); break;
    case Runtime::PrivateLongPath:
        runtime_dir = runtime() / std::string(100, 'r');
        fs::create_directory(*runtime_dir);
        fs::permissions(*runtime_dir, fs::perms(0700));
        break;
    case Runtime::GroupReadable: runtime_dir = runtime(); fs::permissions(runtime(), fs::perms(0750)); break;
    case Runtime::WorldWritable: runtime_dir = runtime(); fs::permissions(runtime(), fs::perms(01777)); break;
    case Runtime::OtherUsers:
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root can give a folder to another user";
        runtime_dir = runtime();
        ASSERT_EQ(::chown(runtime().c_str(), 54321, 54321), 0);
        break;
    }

    Start first({"/opt/quorvale"}, runtime_dir, home_data);
    auto outcome = first.plugin.setup(*app);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, SetupOutcome::Continue);
    fs::path expected = place.used ? *runtime_dir : home_data / bundle / "run";
    EXPECT_TRUE(fs::is_regular_file(expected / lock_name));
    EXPECT_TRUE(fs::is_socket(expected / socket_name));
    if (runtime_dir && !place.used) {
        EXPECT_FALSE(fs::exists(*runtime_dir / lock_name)) << "nothing in a folder others can reach";
        EXPECT_EQ(fs::status(expected).permissions(), fs::perms(0700));
    }

    Start second({"/opt/quorvale", "a|b"}, runtime_dir, home_data);
    auto handed = second.plugin.setup(*app);
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(*handed, SetupOutcome::EndProcess);
    ASSERT_TRUE(pump_until([&] { return !first.received.empty(); }));
    EXPECT_EQ(first.received[0].args, (std::vector<std::string>{"/opt/quorvale", "a", "b"}));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SingleInstancePlace,
    testing::Values(Place{"PrivateRuntimeFolder", Runtime::Private, false, true},
                    Place{"PrivateRuntimeFolderWithALongPath", Runtime::PrivateLongPath, false, true},
                    Place{"NoRuntimeFolder", Runtime::Unset, false, false},
                    Place{"NoRuntimeFolderAndALongHome", Runtime::Unset, true, false},
                    Place{"GroupReadableRuntimeFolder", Runtime::GroupReadable, false, false},
                    Place{"WorldWritableRuntimeFolder", Runtime::WorldWritable, true, false},
                    Place{"AnotherUsersRuntimeFolder", Runtime::OtherUsers, false, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(SingleInstance, SocketDeletedUnderTheFirstInstanceIsMadeAgain)
{
    Start first({"/opt/quorvale"}, runtime(), data());
    ASSERT_TRUE(first.plugin.setup(*app));
    fs::path socket = runtime() / socket_name;

    // Deleted, and replaced by a stranger's file: the first instance notices both.
    fs::remove(socket);
    ASSERT_TRUE(pump_until([&] { return fs::is_socket(socket); })) << "the socket was not made again";
    expect_hand_over(first, runtime());
    fs::remove(socket);
    std::ofstream(runtime() / "stray") << "x";
    fs::rename(runtime() / "stray", socket);
    ASSERT_TRUE(pump_until([&] { return fs::is_socket(socket); }));
    expect_hand_over(first, runtime(), 1);

    // A second start while the socket is gone and the first instance is busy: it waits
    // for the socket instead of starting a second instance.
    fs::remove(socket);
    std::optional<std::expected<SetupOutcome, std::string>> outcome;
    Start second({"/opt/quorvale", "--late"}, runtime(), data());
    std::thread starting([&] { outcome = second.plugin.setup(*app); });
    std::this_thread::sleep_for(300ms); // the first instance's main loop is busy
    bool received = pump_until([&] { return first.received.size() == 3; });
    starting.join();
    ASSERT_TRUE(received);
    ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : "no outcome");
    EXPECT_EQ(**outcome, SetupOutcome::EndProcess);
    EXPECT_EQ(first.received[2].args, (std::vector<std::string>{"/opt/quorvale", "--late"}));
}

TEST_F(SingleInstance, LockHeldButNoOneListensStartsAnywayAfterWaiting)
{
    // The lock holder never makes its socket (stuck in its own start-up).
    int holder = ::open((runtime() / lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    Start second({"/opt/quorvale"}, runtime(), data());
    auto started = std::chrono::steady_clock::now();
    auto outcome = second.plugin.setup(*app);
    auto waited = std::chrono::steady_clock::now() - started;
    ::close(holder);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, SetupOutcome::Continue);
    EXPECT_GE(waited, 800ms);
    EXPECT_LT(waited, 3s);
}

TEST_F(SingleInstance, LinkAtTheLockPathIsNotFollowed)
{
    fs::path target = runtime() / "elsewhere";
    fs::create_symlink(target, runtime() / lock_name);
    Start first({"/opt/quorvale"}, runtime(), data());
    auto outcome = first.plugin.setup(*app);
    EXPECT_FALSE(outcome);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link's target was created";
    EXPECT_TRUE(fs::is_symlink(runtime() / lock_name));
}

// Another user listens on the socket path (in a shared folder, or through a name it
// took first): the second start must not send it the player's arguments.
TEST_F(SingleInstance, SecondStartSendsNothingToAnotherUsersListener)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    int ready[2], report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::string lock_path = (runtime() / lock_name).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = (runtime() / socket_name).string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on: the child of a threaded process.
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0 || listener < 0
            || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::setresgid(54321, 54321, 54321) != 0 || ::setresuid(54321, 54321, 54321) != 0
            || ::listen(listener, 8) != 0)
            ::_exit(3);
        [[maybe_unused]] auto r = ::write(ready[1], "r", 1);
        long total = -1;
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) == 1) {
            int connection = ::accept(listener, nullptr, nullptr);
            timeval patience{5, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            char buffer[4096];
            total = 0;
            for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;)
                total += n;
        }
        [[maybe_unused]] auto w = ::write(report[1], &total, sizeof total);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's listener did not start";

    Start second({"/opt/quorvale", "secret-argument"}, runtime(), data());
    auto outcome = second.plugin.setup(*app);
    long received = -2;
    EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(report[0]);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, SetupOutcome::Continue);
    EXPECT_EQ(received, 0) << "bytes sent to another user's listener";
}

} // namespace
