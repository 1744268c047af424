#include "shell/window.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "log/log.hpp"
#include "shell/window_fit.hpp"
#include "shell/win32/web_page.hpp"
#include "shell/win32/webview2_window.hpp"
#include "os/win32/native.hpp"

namespace qv {
namespace win32 {
namespace {

constexpr std::string_view shell_target = "qv::shell";
// Posted to the window to start a new web view after the old one's browser process ended.
constexpr UINT restart_message = WM_APP + 1;
// The application icon's resource in the executable.
constexpr WORD icon_resource = 32512;

std::filesystem::path program_folder()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        if (length < buffer.size())
            return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
        buffer.resize(buffer.size() * 2);
    }
}

struct IconDeleter {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
using Icon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

// The application icon at `side` pixels from the executable's icon group, which holds
// every size the system asks for at the common scales: an image drawn at that size, not
// a 32-pixel one scaled. Null without the resource.
Icon load_icon(int side)
{
    return Icon(static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon_resource), IMAGE_ICON, side, side, LR_DEFAULTCOLOR)));
}

class WebView2Window final : public Window {
public:
    WebView2Window(const WindowConfig& config, WindowCallbacks callbacks, WebView2Loader loader)
        : Window(config.label)
        , m_callbacks(std::move(callbacks))
        , m_loader(std::move(loader))
        , m_page(m_callbacks, config.url, config.extra_navigable_origin)
        , m_width(config.width)
        , m_height(config.height)
        , m_data_folder(os::win32::to_wide(config.data_folder))
    {
    }

    ~WebView2Window() override
    {
        close_web_view();
        if (m_window) {
            // Closing from here is not the player closing the window.
            SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
            DestroyWindow(m_window);
        }
    }

    std::expected<void, std::string> open(const WindowConfig& config)
    {
        // The web view calls back on this thread through COM's single-threaded apartment.
        HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (FAILED(com))
            return std::unexpected("cannot prepare the main thread for the web view (" + hresult_text(com) + ")");

        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        if (!GetClassInfoExW(instance, window_class_name, &window_class)) {
            window_class.lpfnWndProc = &window_procedure;
            window_class.hInstance = instance;
            window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(icon_resource));
            window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
            // The page is black; so is the window until it paints.
            window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
            window_class.lpszClassName = window_class_name;
            if (!RegisterClassExW(&window_class))
                return std::unexpected("cannot register the window class (error " + std::to_string(GetLastError()) + ")");
        }

        m_style = config.decorations ? WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX : WS_POPUP;
        if (config.resizable)
            m_style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
        SIZE first = window_size(GetDpiForSystem(), MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
        std::wstring title = os::win32::to_wide(config.title);
        // The system places the window; its size follows the display's scale below.
        m_window = CreateWindowExW(0, window_class_name, title.c_str(), m_style, CW_USEDEFAULT, CW_USEDEFAULT,
                                   first.cx, first.cy, nullptr, nullptr, instance, this);
        if (!m_window)
            return std::unexpected("cannot create the window (error " + std::to_string(GetLastError()) + ")");
        fit_to_monitor();
        set_icons(GetDpiForWindow(m_window));

        if (auto started = start_web_view(); !started)
            return started;
        m_focused = config.focused;
        if (config.visible)
            show_impl();
        return {};
    }

private:
    void show_impl() override
    {
        if (!m_window || IsWindowVisible(m_window))
            return;
        ShowWindow(m_window, m_focused ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
        if (m_focused)
            SetForegroundWindow(m_window);
    }

    void evaluate_impl(std::string script, std::function<void()> done) override
    {
        m_page.evaluate(std::move(script), std::move(done));
    }

    // The window's outer size for an inner size of 1440 x 810 logical pixels at `dpi`, or
    // less where the monitor's work area cannot hold that.
    SIZE window_size(UINT dpi, HMONITOR monitor) const
    {
        RECT frame{};
        AdjustWindowRectExForDpi(&frame, m_style, FALSE, 0, dpi);
        PixelSize extra{frame.right - frame.left, frame.bottom - frame.top};
        MONITORINFO info{};
        info.cbSize = sizeof info;
        PixelSize work{INT_MAX / 2, INT_MAX / 2};
        if (monitor && GetMonitorInfoW(monitor, &info))
            work = {info.rcWork.right - info.rcWork.left, info.rcWork.bottom - info.rcWork.top};
        PixelSize inner = fit_inner_size({m_width, m_height}, static_cast<int>(dpi), extra, work);
        return {inner.width + extra.width, inner.height + extra.height};
    }

    // The title bar's and the task bar's icons at the sizes the system uses at `dpi`; the
    // class icon is the system DPI's only.
    void set_icons(UINT dpi)
    {
        Icon big = load_icon(GetSystemMetricsForDpi(SM_CXICON, dpi));
        Icon small = load_icon(GetSystemMetricsForDpi(SM_CXSMICON, dpi));
        if (!big || !small)
            return;
        SendMessageW(m_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big.get()));
        SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small.get()));
        // The window no longer shows the ones these replace.
        m_big_icon = std::move(big);
        m_small_icon = std::move(small);
    }

    // Sized for the monitor the system placed the window on, and moved into its work area
    // where the placement left part of it outside.
    void fit_to_monitor()
    {
        HMONITOR monitor = MonitorFromWindow(m_window, MONITOR_DEFAULTTONEAREST);
        SIZE size = window_size(GetDpiForWindow(m_window), monitor);
        RECT placed{};
        GetWindowRect(m_window, &placed);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        LONG x = placed.left;
        LONG y = placed.top;
        if (GetMonitorInfoW(monitor, &info)) {
            x = std::max(info.rcWork.left, std::min(x, info.rcWork.right - size.cx));
            y = std::max(info.rcWork.top, std::min(y, info.rcWork.bottom - size.cy));
        }
        SetWindowPos(m_window, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    }

    std::expected<void, std::string> start_web_view()
    {
        std::weak_ptr<int> alive = m_alive;
        auto created = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [this, alive](HRESULT result, ICoreWebView2Environment* environment) {
                if (!alive.expired())
                    on_environment(result, environment);
                return S_OK;
            });
        HRESULT result = m_loader.create_environment(m_data_folder, created.Get());
        if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            return std::unexpected(missing_runtime_text());
        if (FAILED(result))
            return std::unexpected("the WebView2 runtime cannot start (" + hresult_text(result) + ")");
        return {};
    }

    void on_environment(HRESULT result, ICoreWebView2Environment* environment)
    {
        if (FAILED(result) || !environment) {
            fail("the WebView2 runtime cannot start (" + hresult_text(result) + ")");
            return;
        }
        m_environment = environment;
        std::weak_ptr<int> alive = m_alive;
        auto created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [this, alive](HRESULT done, ICoreWebView2Controller* controller) {
                if (!alive.expired())
                    on_controller(done, controller);
                return S_OK;
            });
        result = environment->CreateCoreWebView2Controller(m_window, created.Get());
        if (FAILED(result))
            fail("the WebView2 runtime cannot make a web view (" + hresult_text(result) + ")");
    }

    void on_controller(HRESULT result, ICoreWebView2Controller* controller)
    {
        ComPtr<ICoreWebView2> view;
        if (FAILED(result) || !controller || FAILED(controller->get_CoreWebView2(&view)) || !view) {
            fail("the WebView2 runtime cannot make a web view (" + hresult_text(result) + ")");
            return;
        }
        m_controller = controller;
        if (auto colors = query<ICoreWebView2Controller2>(m_controller, IID_ICoreWebView2Controller2))
            colors->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 0, 0, 0});
        fit_web_view();
        m_controller->put_IsVisible(TRUE);

        std::weak_ptr<int> alive = m_alive;
        WebPage::Events events;
        events.failed = [this, alive](std::string text) {
            if (!alive.expired())
                fail(std::move(text));
        };
        events.browser_exited = [this, alive] {
            if (!alive.expired() && m_window)
                PostMessageW(m_window, restart_message, 0, 0);
        };
        if (auto attached = m_page.attach(m_environment.Get(), view.Get(), std::move(events)); !attached) {
            fail(attached.error());
            return;
        }
        if (GetForegroundWindow() == m_window)
            m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    void fit_web_view()
    {
        if (!m_controller)
            return;
        RECT client{};
        GetClientRect(m_window, &client);
        m_controller->put_Bounds(client);
    }

    void close_web_view()
    {
        m_page.detach();
        if (m_controller)
            m_controller->Close();
        m_controller.Reset();
        m_environment.Reset();
    }

    void fail(std::string text)
    {
        log::error(shell_target, text);
        close_web_view();
        if (m_window)
            ShowWindow(m_window, SW_HIDE);
        if (m_callbacks.on_failed)
            m_callbacks.on_failed(std::move(text));
    }

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam)
    {
        switch (message) {
        case WM_SIZE:
            fit_web_view();
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            if (m_controller)
                m_controller->NotifyParentWindowPositionChanged();
            break;
        case WM_SETFOCUS:
            if (m_controller)
                m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_GETDPISCALEDSIZE: {
            // The system's own scaling of the frame drifts by a pixel or so; this keeps the
            // inner size exact, and fitted, at the new scale.
            auto* size = reinterpret_cast<SIZE*>(lparam);
            *size = window_size(static_cast<UINT>(wparam), MonitorFromWindow(m_window, MONITOR_DEFAULTTONEAREST));
            return TRUE;
        }
        case WM_DPICHANGED: {
            // The suggested frame says where the window goes; its size is fitted to that
            // monitor's work area.
            const auto* frame = reinterpret_cast<const RECT*>(lparam);
            SIZE size = window_size(HIWORD(wparam), MonitorFromRect(frame, MONITOR_DEFAULTTONEAREST));
            SetWindowPos(m_window, nullptr, frame->left, frame->top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
            set_icons(HIWORD(wparam));
            return 0;
        }
        case restart_message:
            close_web_view();
            if (auto started = start_web_view(); !started)
                fail(started.error());
            return 0;
        case WM_DESTROY:
            close_web_view();
            m_window = nullptr;
            if (m_callbacks.on_closed)
                m_callbacks.on_closed();
            return 0;
        default:
            break;
        }
        return DefWindowProcW(m_window, message, wparam, lparam);
    }

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self || !self->m_window)
            return DefWindowProcW(window, message, wparam, lparam);
        try {
            return self->handle(message, wparam, lparam);
        } catch (...) {
            // Nothing may unwind through the system's window code.
            return 0;
        }
    }

    WindowCallbacks m_callbacks;
    WebView2Loader m_loader;
    WebPage m_page;
    int m_width;
    int m_height;
    std::wstring m_data_folder;
    DWORD m_style = 0;
    HWND m_window = nullptr;
    // Kept while the window shows them; the destructor's DestroyWindow comes first.
    Icon m_big_icon;
    Icon m_small_icon;
    bool m_focused = true;
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    // Completion handlers may come back after this window is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace

std::expected<std::unique_ptr<Window>, std::string> create_webview2_window(const WindowConfig& config,
                                                                          WindowCallbacks callbacks,
                                                                          WebView2Loader loader)
{
    auto window = std::make_unique<WebView2Window>(config, std::move(callbacks), std::move(loader));
    if (auto opened = window->open(config); !opened)
        return std::unexpected(opened.error());
    return window;
}

} // namespace win32

namespace {

// The loader the start-up's check found; the window then takes it.
std::optional<win32::WebView2Loader>& checked_loader()
{
    static std::optional<win32::WebView2Loader> loader;
    return loader;
}

} // namespace

std::expected<void, std::string> Window::check_platform()
{
    if (checked_loader())
        return {};
    auto loader = win32::load_webview2(win32::program_folder());
    if (!loader)
        return std::unexpected(loader.error());
    checked_loader() = std::move(*loader);
    return {};
}

std::expected<std::unique_ptr<Window>, std::string> Window::create(const WindowConfig& config,
                                                                   WindowCallbacks callbacks)
{
    if (auto usable = check_platform(); !usable)
        return std::unexpected(usable.error());
    return win32::create_webview2_window(config, std::move(callbacks), *checked_loader());
}

} // namespace qv
