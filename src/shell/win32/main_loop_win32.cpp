#include "shell/main_loop.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <windows.h>

namespace qv::main_loop {
namespace {

// Work from other threads goes to a message-only window of the main thread, not to the
// thread's own queue: a modal loop (a message box, a window being dragged) dispatches
// window messages but drops thread messages.
constexpr UINT run_posted_message = WM_APP + 1;
constexpr UINT quit_message = WM_APP + 2;
struct Loop {
    std::mutex lock;
    std::deque<std::function<void()>> posted;
    bool wake_pending = false;
    HWND window = nullptr;
    std::atomic<int> exit_code = 0;
    std::atomic<bool> quit_requested = false;

    // Timers live on the main thread only.
    struct Tick {
        UINT interval_ms;
        std::shared_ptr<std::function<void()>> fn;
    };
    std::map<UINT_PTR, Tick> timers;
    UINT_PTR next_timer = 1;
};

Loop& loop()
{
    static Loop instance;
    return instance;
}

void wake(Loop& l)
{
    // Called with the lock held.
    if (l.window && !l.wake_pending && ::PostMessageW(l.window, run_posted_message, 0, 0))
        l.wake_pending = true;
}

// Runs what was queued at the wake; work posted meanwhile waits for the next wake, behind
// the window messages already in the queue, so one flood of posts cannot hold the loop.
void run_batch(Loop& l)
{
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(l.lock);
        batch.swap(l.posted);
        l.wake_pending = false;
    }
    for (auto& fn : batch) {
        try {
            fn();
        } catch (...) {
            // Nothing may unwind through the window procedure.
        }
    }
}

void run_tick(HWND window, UINT_PTR id)
{
    Loop& l = loop();
    auto found = l.timers.find(id);
    if (found == l.timers.end())
        return;
    // The function may cancel its own timer while it runs.
    auto fn = found->second.fn;
    try {
        (*fn)();
    } catch (...) {
        // Nothing may unwind through the window procedure.
    }
    // A late tick is not made up for: the next one comes a whole interval after this one.
    found = l.timers.find(id);
    if (found != l.timers.end())
        ::SetTimer(window, id, found->second.interval_ms, nullptr);
}

LRESULT CALLBACK loop_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case run_posted_message:
        run_batch(loop());
        return 0;
    case quit_message:
        ::PostQuitMessage(static_cast<int>(wparam));
        return 0;
    case WM_TIMER:
        run_tick(window, wparam);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

} // namespace

std::expected<void, std::string> init()
{
    Loop& l = loop();
    if (l.window)
        return {};
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &loop_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"QuorvaleMainLoop";
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return std::unexpected("cannot register the main loop's window class: "
                               + std::system_category().message(static_cast<int>(::GetLastError())));
    HWND window = ::CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    window_class.hInstance, nullptr);
    if (!window)
        return std::unexpected("cannot create the main loop's window: "
                               + std::system_category().message(static_cast<int>(::GetLastError())));
    std::lock_guard guard(l.lock);
    l.window = window;
    // Work posted before the loop existed runs once it does, and an early quit after it.
    if (!l.posted.empty())
        wake(l);
    if (l.quit_requested)
        ::PostMessageW(window, quit_message, static_cast<WPARAM>(l.exit_code.load()), 0);
    return {};
}

void post(std::function<void()> fn)
{
    Loop& l = loop();
    std::lock_guard guard(l.lock);
    l.posted.push_back(std::move(fn));
    wake(l);
}

int run()
{
    Loop& l = loop();
    // Asked to quit before there was a loop to end.
    if (l.quit_requested && !l.window)
        return l.exit_code;
    MSG message;
    BOOL got;
    while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return l.exit_code;
}

void quit(int code)
{
    Loop& l = loop();
    l.exit_code = code;
    l.quit_requested = true;
    // WM_QUIT goes to the thread that asks, so the loop's thread asks for itself, after
    // the work posted before this call.
    if (l.window)
        ::PostMessageW(l.window, quit_message, static_cast<WPARAM>(code), 0);
}

void Timer::cancel()
{
    if (m_id == 0)
        return;
    Loop& l = loop();
    UINT_PTR id = std::exchange(m_id, 0u);
    if (l.window)
        ::KillTimer(l.window, id);
    l.timers.erase(id);
}

Timer every(std::chrono::milliseconds interval, std::function<void()> fn)
{
    Loop& l = loop();
    if (!init())
        return Timer();
    auto ms = static_cast<UINT>(std::clamp<std::chrono::milliseconds::rep>(interval.count(), USER_TIMER_MINIMUM,
                                                                          USER_TIMER_MAXIMUM));
    auto id = l.next_timer++;
    if (!::SetTimer(l.window, id, ms, nullptr))
        return Timer();
    l.timers[id] = {ms, std::make_shared<std::function<void()>>(std::move(fn))};
    return Timer(static_cast<unsigned>(id));
}

} // namespace qv::main_loop
