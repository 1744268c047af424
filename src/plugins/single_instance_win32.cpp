#include "plugins/instance_channel.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include <windows.h>

#include "log/log.hpp"
#include "os/path.hpp"
#include "plugins/second_launch.hpp"

namespace qv {
namespace {

constexpr std::string_view target = "qv::single_instance";
// A first instance that hangs must not hold the second start for ever.
constexpr UINT send_timeout_ms = 5000;
// The mutex's holder makes its window right after taking the mutex; a second start that
// finds the mutex but no window yet looks again for this long before it runs on its own.
constexpr auto find_patience = std::chrono::milliseconds(1000);
constexpr auto find_pause = std::chrono::milliseconds(50);
// The most a hand-over may bring. Any program of this user can send to the window; a
// command line (32,767 UTF-16 units, at most 3 UTF-8 bytes each) and a working folder of
// the same length still fit.
constexpr DWORD max_message = 256 * 1024;

std::wstring wide(const std::string& text) { return os::path_from_utf8(text).native(); }

std::string last_error_text()
{
    return std::system_category().message(static_cast<int>(::GetLastError()));
}

// The message window of the first instance. It lives only among message-only windows,
// so it is never shown and no enumeration of desktop windows meets it; a second start
// finds it by class and title.
HWND find_first_instance(const std::wstring& class_name, const std::wstring& title)
{
    if (HWND found = ::FindWindowExW(HWND_MESSAGE, nullptr, class_name.c_str(), title.c_str()))
        return found;
    // A first instance of another build may have made an ordinary hidden top-level window.
    return ::FindWindowW(class_name.c_str(), title.c_str());
}

} // namespace

namespace instance_channel {

class Channel {
public:
    ~Channel()
    {
        if (m_window)
            ::DestroyWindow(m_window);
        if (m_registered)
            ::UnregisterClassW(m_class_name.c_str(), ::GetModuleHandleW(nullptr));
        if (m_mutex)
            ::CloseHandle(m_mutex);
    }

    HANDLE m_mutex = nullptr;
    std::wstring m_class_name;
    bool m_registered = false;
    HWND m_window = nullptr;
    Receiver m_receiver;

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Channel*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_COPYDATA && self) {
            const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            if (copy && copy->cbData > max_message) {
                log::warn(target, "refused a second-launch message of " + std::to_string(copy->cbData) +
                                      " bytes: more than " + std::to_string(max_message));
                return 0;
            }
            std::string_view data;
            if (copy && copy->lpData && copy->cbData > 0)
                data = std::string_view(static_cast<const char*>(copy->lpData), copy->cbData);
            // Text up to the first NUL; a message without one is taken whole.
            if (auto nul = data.find('\0'); nul != std::string_view::npos)
                data = data.substr(0, nul);
            if (self->m_receiver) {
                try {
                    self->m_receiver(static_cast<std::uint32_t>(copy ? copy->dwData : 0), data);
                } catch (const std::exception& e) {
                    // Nothing may unwind through the window procedure.
                    log::error(target, std::string("handling a second launch failed: ") + e.what());
                }
            }
            return 1;
        }
        if (message == WM_NCDESTROY) {
            ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            if (self)
                self->m_window = nullptr;
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
};

void ChannelDeleter::operator()(Channel* channel) const { delete channel; }

std::string working_folder()
{
    DWORD length = ::GetCurrentDirectoryW(0, nullptr);
    if (length == 0)
        return {};
    std::wstring folder(length, L'\0');
    length = ::GetCurrentDirectoryW(length, folder.data());
    if (length == 0 || length >= folder.size())
        return {};
    folder.resize(length);
    // Text that does not convert (a lone surrogate) is not text: send none.
    int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, folder.data(), static_cast<int>(folder.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return {};
    std::string text(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, folder.data(), static_cast<int>(folder.size()), text.data(),
                          bytes, nullptr, nullptr);
    return text;
}

void write_line(std::string_view text)
{
    // A GUI program has no console; with its output redirected the line still arrives whole.
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::expected<Claimed, std::string> claim(const std::string& id, const std::optional<Places>&,
                                          std::string_view message, Receiver receiver)
{
    ChannelPtr channel(new Channel);
    channel->m_receiver = std::move(receiver);
    std::wstring mutex_name = wide(id + "-sim");
    channel->m_class_name = wide(id + "-sic");
    std::wstring title = wide(id + "-siw");

    channel->m_mutex = ::CreateMutexW(nullptr, TRUE, mutex_name.c_str());
    DWORD created = ::GetLastError();
    // A mutex of that name that this user may not open belongs to someone else's
    // instance: look for its window as for any other.
    if (!channel->m_mutex && created != ERROR_ACCESS_DENIED)
        return std::unexpected("cannot create the single-instance mutex: " + last_error_text());

    if (!channel->m_mutex || created == ERROR_ALREADY_EXISTS) {
        auto deadline = std::chrono::steady_clock::now() + find_patience;
        HWND first = nullptr;
        while (!(first = find_first_instance(channel->m_class_name, title))) {
            if (std::chrono::steady_clock::now() >= deadline) {
                log::warn(target, "another instance holds the mutex but has no window; starting anyway");
                return Claimed{Claim::Ordinary, nullptr};
            }
            std::this_thread::sleep_for(find_pause);
        }
        COPYDATASTRUCT copy{};
        copy.dwData = second_launch_tag;
        copy.cbData = static_cast<DWORD>(message.size());
        copy.lpData = const_cast<char*>(message.data());
        DWORD_PTR answer = 0;
        // The first instance may have ended since the look-up: this launch still ends.
        if (!::SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy),
                                   SMTO_ABORTIFHUNG | SMTO_BLOCK, send_timeout_ms, &answer))
            log::warn(target, "the running instance did not take the second-launch message");
        else if (answer == 0)
            log::warn(target, "the running instance refused the second-launch message");
        return Claimed{Claim::HandedOver, nullptr};
    }

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &Channel::window_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = channel->m_class_name.c_str();
    if (!::RegisterClassExW(&window_class))
        return std::unexpected("cannot register the single-instance window class: " + last_error_text());
    channel->m_registered = true;
    // Layered, transparent, a tool window that never activates, popup, no size: never seen.
    channel->m_window = ::CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
                                          channel->m_class_name.c_str(), title.c_str(), WS_POPUP, 0, 0, 0, 0,
                                          HWND_MESSAGE, nullptr, window_class.hInstance, channel.get());
    if (!channel->m_window)
        return std::unexpected("cannot create the single-instance window: " + last_error_text());
    // A first instance started elevated would never hear a second start of normal rights:
    // UIPI drops messages from a lower integrity level. The hand-over's message alone is
    // let through, to this window alone; the receiver already takes it as untrusted text
    // of capped size, and every other message from below stays blocked.
    CHANGEFILTERSTRUCT filter{sizeof filter, 0};
    if (!::ChangeWindowMessageFilterEx(channel->m_window, WM_COPYDATA, MSGFLT_ALLOW, &filter))
        log::warn(target, "a second start of lower rights cannot hand over: " + last_error_text());
    return Claimed{Claim::First, std::move(channel)};
}

} // namespace instance_channel
} // namespace qv
