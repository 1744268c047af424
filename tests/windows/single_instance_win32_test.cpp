// The single instance between real processes of the real launcher: the first start
// holds the mutex and its message window, a second start hands over its working folder
// and arguments through WM_COPYDATA and ends with 0, and a first instance that dies
// (closed, or killed) leaves the next start free to be the first. The cap on what a
// hand-over may bring, and the message filter that lets a start of lower rights reach an
// elevated first instance, are tried on the channel alone, in this process.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "log/log_sinks.hpp"
#include "plugins/instance_channel.hpp"
#include "plugins/second_launch.hpp"
#include "import_standin.hpp"
#include "win32_process.hpp"

using namespace qv;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path launcher = os::path_from_utf8(QV_INSTANCE_LAUNCHER_EXE);
const std::wstring message_class = L"com.tandrelstudiosinc.quorvale-sic";
const std::wstring message_title = L"com.tandrelstudiosinc.quorvale-siw";
// A cold wine start of a window program can take many seconds on a busy machine.
constexpr auto start_patience = 90s;

HWND message_window() { return ::FindWindowExW(HWND_MESSAGE, nullptr, message_class.c_str(), message_title.c_str()); }

// The visible top-level window of a process.
HWND main_window_of(DWORD process)
{
    struct Search {
        DWORD process;
        HWND found;
    } search{process, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == s->process && ::IsWindowVisible(window)) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A handle the started program may write its standard output into.
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& path)
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        m_handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~OutputFile()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_handle);
    }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// Starts the launcher as the first instance and waits for its message window.
test::Process start_first(const std::filesystem::path& output_path, OutputFile& output)
{
    auto first = test::Process::start(launcher, {os::path_to_utf8(launcher)}, output_path.parent_path(), output.get());
    EXPECT_TRUE(first.started());
    EXPECT_TRUE(test::eventually([&] { return message_window() != nullptr || !first.running(); }, start_patience));
    EXPECT_TRUE(first.running()) << read_all(output_path);
    return first;
}

TEST(SingleInstanceWin32, SecondStartHandsOverAndEnds)
{
    ASSERT_EQ(message_window(), nullptr) << "another launcher runs in this wine prefix";
    test::TempFolder folder;
    auto output_path = folder.path() / "first-output.txt";
    OutputFile output(output_path);
    auto first = start_first(output_path, output);
    ASSERT_TRUE(first.running());

    auto second_folder = folder.path() / "second start";
    std::filesystem::create_directory(second_folder);
    const std::vector<std::string> args = {os::path_to_utf8(launcher), "two words", R"(say "hi")", "a|b",
                                           R"(C:\ends with\)", "caf\xc3\xa9"};
    auto second = test::Process::start(launcher, args, second_folder);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(start_patience), 0);

    // The first instance prints the hand-over, split at every "|", and keeps running.
    std::string expected = second_launch_line(
        "Quorvale", SecondLaunch{{args[0], "two words", R"(say "hi")", "a", "b", R"(C:\ends with\)", "caf\xc3\xa9"},
                                 os::path_to_utf8(second_folder)});
    EXPECT_TRUE(test::eventually([&] { return read_all(output_path).find(expected) != std::string::npos; }, 20s))
        << "expected: " << expected << "got: " << read_all(output_path);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(main_window_of(second.id()), nullptr);

    // Closing the window ends the first instance with 0 and frees the instance.
    HWND window = nullptr;
    ASSERT_TRUE(test::eventually([&] { return (window = main_window_of(first.id())) != nullptr; }, 30s));
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(first.wait(30s), 0);
    EXPECT_TRUE(test::eventually([] { return message_window() == nullptr; }, 10s));
}

TEST(SingleInstanceWin32, KilledFirstInstanceDoesNotBlockTheNext)
{
    ASSERT_EQ(message_window(), nullptr) << "another launcher runs in this wine prefix";
    test::TempFolder folder;
    {
        auto output_path = folder.path() / "killed-output.txt";
        OutputFile output(output_path);
        auto first = start_first(output_path, output);
        first.kill();
        EXPECT_EQ(first.wait(30s), 9);
    }
    // The mutex is abandoned with the process and the window gone: the next start is
    // the first instance, not a second one that hands over to nobody.
    auto output_path = folder.path() / "next-output.txt";
    OutputFile output(output_path);
    auto next = start_first(output_path, output);
    EXPECT_TRUE(next.running());
    EXPECT_TRUE(test::eventually([&] { return main_window_of(next.id()) != nullptr; }, 30s));
    next.kill();
    next.wait(30s);
}

// A first instance made here under a name of the test's own, and second launches sent
// to it through the same channel: the receiver takes up to 256 KiB and refuses more.
TEST(SingleInstanceWin32, HandOverIsCappedInSize)
{
    test::TempFolder folder;
    auto log_path = folder.path() / "log.txt";
    {
        OutputFile log_file(log_path);
        log::set_sinks({reinterpret_cast<os::NativeHandle>(log_file.get())});
        const std::string id = "com.tandrelstudiosinc.quorvale-cap-" + std::to_string(::GetCurrentProcessId());
        std::vector<std::size_t> received;
        auto first = instance_channel::claim(id, std::nullopt, "", [&](std::uint32_t, std::string_view data) {
            received.push_back(data.size());
        });
        ASSERT_TRUE(first) << first.error();
        ASSERT_EQ(first->claim, instance_channel::Claim::First);

        // The longest command line Windows allows and a working folder as long, all in
        // characters of three UTF-8 bytes.
        std::string longest;
        for (int i = 0; i < 32767; ++i)
            longest += "\xe6\x97\xa5";
        const struct {
            const char* what;
            std::string message;
            bool taken;
        } cases[] = {
            {"a full command line and folder", encode_second_launch(longest, {longest}), true},
            {"exactly 256 KiB", std::string(256 * 1024, 'a'), true},
            {"a byte more", std::string(256 * 1024 + 1, 'a'), false},
            {"16 MiB", std::string(16 << 20, 'a'), false},
        };
        for (const auto& c : cases) {
            received.clear();
            auto second = instance_channel::claim(id, std::nullopt, c.message, nullptr);
            ASSERT_TRUE(second) << c.what;
            EXPECT_EQ(second->claim, instance_channel::Claim::HandedOver) << c.what;
            // The message's text ends at its NUL.
            std::size_t text = std::min(c.message.size(), c.message.find('\0'));
            EXPECT_EQ(received, c.taken ? std::vector<std::size_t>{text} : std::vector<std::size_t>{}) << c.what;
        }
        log::set_sinks({reinterpret_cast<os::NativeHandle>(::GetStdHandle(STD_ERROR_HANDLE))});
    }
    std::string log = read_all(log_path);
    EXPECT_NE(log.find("[WARN][qv::single_instance] refused a second-launch message of 262145 bytes: more than 262144"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("refused a second-launch message of 16777216 bytes"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused a second-launch message of 262144 "), std::string::npos) << log;
}

// Wine has no integrity levels, so what it can show is the call itself: the first
// instance opens its message window to WM_COPYDATA, and to nothing else, from below, and
// the hand-over goes through as before.
struct FilterCall {
    HWND window;
    UINT message;
    DWORD action;
};
std::vector<FilterCall> filter_calls;
void* real_filter = nullptr;

BOOL WINAPI recording_filter(HWND window, UINT message, DWORD action, PCHANGEFILTERSTRUCT change)
{
    filter_calls.push_back({window, message, action});
    return reinterpret_cast<decltype(&ChangeWindowMessageFilterEx)>(real_filter)(window, message, action, change);
}

TEST(SingleInstanceWin32, MessageWindowLetsTheHandOverThroughFromLowerRights)
{
    test::ImportStandin standin("user32.dll", "ChangeWindowMessageFilterEx", reinterpret_cast<void*>(&recording_filter));
    ASSERT_TRUE(standin.in_place());
    real_filter = standin.original();
    filter_calls.clear();
    const std::string id = "com.tandrelstudiosinc.quorvale-filter-" + std::to_string(::GetCurrentProcessId());
    std::vector<std::string> received;
    auto first = instance_channel::claim(id, std::nullopt, "", [&](std::uint32_t tag, std::string_view data) {
        EXPECT_EQ(tag, second_launch_tag);
        received.emplace_back(data);
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->claim, instance_channel::Claim::First);
    HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, os::path_from_utf8(id + "-sic").c_str(),
                                  os::path_from_utf8(id + "-siw").c_str());
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(filter_calls.size(), 1u);
    EXPECT_EQ(filter_calls[0].window, window);
    EXPECT_EQ(filter_calls[0].message, static_cast<UINT>(WM_COPYDATA));
    EXPECT_EQ(filter_calls[0].action, static_cast<DWORD>(MSGFLT_ALLOW));

    // A second start sets no filter of its own, and its message arrives.
    auto second = instance_channel::claim(id, std::nullopt, "C:\\games|--play", nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->claim, instance_channel::Claim::HandedOver);
    EXPECT_EQ(filter_calls.size(), 1u);
    EXPECT_EQ(received, std::vector<std::string>{"C:\\games|--play"});
}

} // namespace
