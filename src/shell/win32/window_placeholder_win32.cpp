// The window of the Windows build until its web view backend exists: the launcher's
// own window, with a line that says the page cannot be shown. It never fails silently.
#include "shell/window.hpp"

#include <system_error>

#include <windows.h>

#include "log/log.hpp"
#include "os/path.hpp"
#include "shell/main_loop.hpp"

namespace qv {
namespace {

constexpr wchar_t class_name[] = L"QuorvaleWindow";
constexpr int icon_resource = 32512;
constexpr wchar_t notice[] = L"The web view is not built yet.\n\n"
                             L"This build of Quorvale cannot show its page.";

class PlaceholderWindow final : public Window {
public:
    PlaceholderWindow(std::string label, WindowCallbacks callbacks)
        : Window(std::move(label)), m_callbacks(std::move(callbacks))
    {
    }
    ~PlaceholderWindow() override
    {
        if (m_window) {
            ::SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
            ::DestroyWindow(m_window);
        }
    }

    std::expected<void, std::string> open(const WindowConfig& config);

private:
    void evaluate_impl(std::string, std::function<void()> done) override
    {
        // No page runs scripts here; the caller still learns that this one is over.
        main_loop::post(std::move(done));
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    WindowCallbacks m_callbacks;
    HWND m_window = nullptr;
};

std::string error_text(const char* what)
{
    return std::string(what) + ": " + std::system_category().message(static_cast<int>(::GetLastError()));
}

LRESULT CALLBACK PlaceholderWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<PlaceholderWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = ::BeginPaint(window, &paint);
        RECT area;
        ::GetClientRect(window, &area);
        ::FillRect(dc, &area, ::GetSysColorBrush(COLOR_WINDOW));
        UINT dpi = ::GetDpiForWindow(window);
        HFONT font = ::CreateFontW(-::MulDiv(16, static_cast<int>(dpi), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                   DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                                   DEFAULT_PITCH, L"Segoe UI");
        HGDIOBJ old = ::SelectObject(dc, font ? font : ::GetStockObject(DEFAULT_GUI_FONT));
        ::SetBkMode(dc, TRANSPARENT);
        RECT text = area;
        text.top = area.bottom / 3;
        ::DrawTextW(dc, notice, -1, &text, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
        ::SelectObject(dc, old);
        if (font)
            ::DeleteObject(font);
        ::EndPaint(window, &paint);
        return 0;
    }
    case WM_DPICHANGED: {
        // Keep the same logical size on a monitor of another scale.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_DESTROY:
        if (self) {
            self->m_window = nullptr;
            ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            if (self->m_callbacks.on_closed)
                self->m_callbacks.on_closed();
        }
        return 0;
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

std::expected<void, std::string> PlaceholderWindow::open(const WindowConfig& config)
{
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &PlaceholderWindow::procedure;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(icon_resource), IMAGE_ICON,
                                                         ::GetSystemMetrics(SM_CXICON),
                                                         ::GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    window_class.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(icon_resource), IMAGE_ICON,
                                                           ::GetSystemMetrics(SM_CXSMICON),
                                                           ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    window_class.lpszClassName = class_name;
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return std::unexpected(error_text("cannot register the window class"));

    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    if (config.resizable)
        style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    if (!config.decorations)
        style = WS_POPUP;
    // The inner size is in logical pixels: scale it for the display the window starts on.
    UINT dpi = ::GetDpiForSystem();
    RECT frame{0, 0, ::MulDiv(config.width, static_cast<int>(dpi), 96), ::MulDiv(config.height, static_cast<int>(dpi), 96)};
    ::AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
    std::wstring title = os::path_from_utf8(config.title).native();
    m_window = ::CreateWindowExW(0, class_name, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                 frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, this);
    if (!m_window)
        return std::unexpected(error_text("cannot create the window"));
    if (config.visible) {
        ::ShowWindow(m_window, config.focused ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
        ::UpdateWindow(m_window);
    }
    return {};
}

} // namespace

std::expected<std::unique_ptr<Window>, std::string> Window::create(const WindowConfig& config, WindowCallbacks callbacks)
{
    auto window = std::make_unique<PlaceholderWindow>(config.label, std::move(callbacks));
    if (auto opened = window->open(config); !opened)
        return std::unexpected(opened.error());
    log::error("QVlauncher", "the web view is not built yet: the window cannot show the page");
    return window;
}

} // namespace qv
