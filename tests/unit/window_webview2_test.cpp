// The WebView2 window under wine: a real Win32 window on a stand-in runtime (the real one
// does not run here) built from the SDK's own interfaces.
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <map>

#include "shell/delivery.hpp"
#include "shell/window_fit.hpp"
#include "shell/win32/webview2_window.hpp"
#include "support/webview2_fake.hpp"

using namespace qv;
using namespace qv::test;

namespace {

const std::string own = std::string(own_origin);
constexpr wchar_t title[] = L"Quorvale window test";

class WebView2WindowTest : public ::testing::Test {
protected:
    FakeRuntime runtime;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::string> served;
    std::vector<std::string> failures;
    int closed = 0;
    std::deque<std::function<void()>> posted; // the main loop's queue, for the delivery queue
    std::unique_ptr<Window> window;

    WindowConfig config() const
    {
        static const std::vector<std::uint8_t> icon(32 * 32 * 4, 0x80);
        WindowConfig c;
        c.label = "main";
        c.title = "Quorvale window test";
        c.width = 1440;
        c.height = 810;
        c.resizable = false;
        c.url = own + "/index.html";
        c.icon_rgba = icon;
        c.data_folder = "C:\\Users\\Zo\xc3\xab\\AppData\\Local\\com.tandrelstudiosinc.quorvale\\webview";
        return c;
    }

    WindowCallbacks callbacks()
    {
        WindowCallbacks c;
        c.on_message = [this](std::string_view origin, std::string message) {
            messages.emplace_back(std::string(origin), std::move(message));
        };
        c.serve = [this](std::string_view path) -> std::optional<PageFile> {
            served.emplace_back(path);
            static const std::map<std::string, PageFile, std::less<>> files{
                {"/index.html", {"text/html; charset=utf-8", "<!doctype html><title>Quorvale</title>"}},
                {"/assets/app.js", {"text/javascript; charset=utf-8", std::string("let a = 1;\0binary", 17)}},
            };
            auto it = files.find(path);
            return it == files.end() ? std::nullopt : std::optional<PageFile>(it->second);
        };
        c.on_closed = [this] { ++closed; };
        c.on_failed = [this](std::string text) { failures.push_back(std::move(text)); };
        return c;
    }

    std::expected<std::unique_ptr<Window>, std::string> create(const WindowConfig& c)
    {
        return win32::create_webview2_window(c, callbacks(), runtime.loader());
    }

    void open(const WindowConfig& c)
    {
        auto created = create(c);
        ASSERT_TRUE(created) << created.error();
        window = std::move(*created);
    }

    // The window with its web view created and the page requested.
    void open_ready()
    {
        open(config());
        runtime.later.run();
        ASSERT_NE(runtime.view(), nullptr);
        ASSERT_EQ(runtime.view()->navigations.size(), 1u);
    }

    HWND handle() const { return FindWindowW(win32::window_class_name, title); }

    void pump()
    {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        while (!posted.empty()) {
            auto fn = std::move(posted.front());
            posted.pop_front();
            fn();
        }
    }

    void TearDown() override
    {
        window.reset();
        pump();
    }
};

TEST_F(WebView2WindowTest, OpensTheWindowAndLoadsThePageOnceTheChannelIsIn)
{
    open(config());
    HWND hwnd = handle();
    ASSERT_NE(hwnd, nullptr);
    UINT dpi = GetDpiForWindow(hwnd);
    RECT client{};
    GetClientRect(hwnd, &client);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor));
    const RECT& work = monitor.rcWork;
    RECT outer{};
    GetWindowRect(hwnd, &outer);
    // window_after_another_screen reads this line to tell which screen the window saw.
    std::printf("client %ld x %ld in work area %ld x %ld at %u dpi\n", client.right, client.bottom,
                work.right - work.left, work.bottom - work.top, dpi);
    // 1440 x 810 scaled where it fits; on a smaller screen the largest 16:9 size that does,
    // the whole window inside the work area.
    PixelSize frame{(outer.right - outer.left) - client.right, (outer.bottom - outer.top) - client.bottom};
    PixelSize expected = fit_inner_size({1440, 810}, static_cast<int>(dpi), frame,
                                        {work.right - work.left, work.bottom - work.top});
    EXPECT_EQ((PixelSize{client.right, client.bottom}), expected);
    EXPECT_GE(outer.left, work.left);
    EXPECT_GE(outer.top, work.top);
    EXPECT_LE(outer.right, work.right);
    EXPECT_LE(outer.bottom, work.bottom);
    LONG style = GetWindowLongW(hwnd, GWL_STYLE);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_FALSE(style & WS_THICKFRAME) << "the border must not resize the window";
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    wchar_t text[64] = {};
    GetWindowTextW(hwnd, text, 64);
    EXPECT_STREQ(text, title);
    EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    ASSERT_EQ(runtime.data_folders.size(), 1u);
    EXPECT_EQ(runtime.data_folders[0], L"C:\\Users\\Zo\u00eb\\AppData\\Local\\com.tandrelstudiosinc.quorvale\\webview");

    // Each step waits for the runtime's answer to the one before.
    EXPECT_EQ(runtime.controller(), nullptr);
    ASSERT_TRUE(runtime.later.run_one());
    ASSERT_NE(runtime.controller(), nullptr);
    EXPECT_EQ(runtime.controller()->parent, hwnd);
    EXPECT_EQ(runtime.controller()->view->documentScripts.size(), 0u);

    ASSERT_TRUE(runtime.later.run_one());
    FakeWebView& view = *runtime.view();
    std::map<std::string, BOOL> off{{"contextMenus", FALSE}, {"devTools", FALSE},         {"browserKeys", FALSE},
                                    {"statusBar", FALSE},    {"zoom", FALSE},             {"hostObjects", FALSE},
                                    {"errorPage", FALSE},    {"autofill", FALSE},         {"passwordAutosave", FALSE},
                                    {"pinchZoom", FALSE},    {"swipeNavigation", FALSE}};
    EXPECT_EQ(view.settings->values, off);
    EXPECT_EQ(view.filters, std::vector<std::string>{own + "/*"});
    ASSERT_EQ(view.documentScripts.size(), 1u);
    EXPECT_EQ(view.documentScripts[0].rfind("if (window === window.top) ", 0), 0u) << view.documentScripts[0];
    EXPECT_NE(view.documentScripts[0].find("window.chrome.webview.postMessage(message);"), std::string::npos);
    EXPECT_TRUE(view.navigations.empty()) << "the page must not load before its channel is in place";
    ASSERT_TRUE(runtime.controller()->bounds);
    EXPECT_EQ(runtime.controller()->bounds->right, client.right);
    EXPECT_EQ(runtime.controller()->bounds->bottom, client.bottom);
    EXPECT_TRUE(runtime.controller()->visible);

    ASSERT_TRUE(runtime.later.run_one());
    EXPECT_EQ(view.navigations, std::vector<std::string>{own + "/index.html"});
    EXPECT_TRUE(failures.empty());
}

// The .ico's bitmap images by size: 32-bit BGRA rows, the bottom row first.
std::map<int, std::string> ico_images()
{
    std::ifstream in(std::filesystem::path(QV_ICON_FILE), std::ios::binary);
    std::string ico((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto word = [&](std::size_t at) { return static_cast<unsigned char>(ico[at]) | static_cast<unsigned char>(ico[at + 1]) << 8; };
    auto dword = [&](std::size_t at) { return static_cast<std::size_t>(word(at)) | static_cast<std::size_t>(word(at + 2)) << 16; };
    std::map<int, std::string> images;
    for (std::size_t i = 0, count = ico.size() >= 6 ? word(4) : 0; i < count; ++i) {
        std::size_t entry = 6 + 16 * i;
        int side = static_cast<unsigned char>(ico[entry]);
        std::size_t offset = dword(entry + 12);
        // 0 is 256 and up, stored as PNG; the header of a bitmap is 40 bytes.
        if (side != 0 && dword(offset) == 40)
            images[side] = ico.substr(offset + 40, static_cast<std::size_t>(side) * side * 4);
    }
    return images;
}

// An icon's colour image in the same layout, and its side.
std::pair<int, std::string> icon_image(HICON icon)
{
    ICONINFO info{};
    if (!icon || !GetIconInfo(icon, &info))
        return {0, {}};
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = bitmap.bmWidth;
    format.bmiHeader.biHeight = bitmap.bmHeight; // bottom-up, as the .ico keeps it
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::string pixels(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight * 4, '\0');
    HDC screen = GetDC(nullptr);
    GetDIBits(screen, info.hbmColor, 0, bitmap.bmHeight, pixels.data(), &format, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return {bitmap.bmWidth == bitmap.bmHeight ? bitmap.bmWidth : -1, pixels};
}

// The title bar's and task bar's icons at the sizes of the window's scale, each the .ico's
// own image of that size: at the DPI the window opened with, then at each DPI a move to
// another monitor brings (WM_DPICHANGED, which wine never sends, sent here).
TEST_F(WebView2WindowTest, IconsComeAtTheSizesOfTheMonitorsScale)
{
    const auto images = ico_images();
    ASSERT_EQ(images.size(), 7u);
    open(config());
    HWND hwnd = handle();
    ASSERT_NE(hwnd, nullptr);
    const struct {
        UINT dpi;
        int big;
        int small;
    } cases[] = {{96, 32, 16}, {120, 40, 20}, {144, 48, 24}, {192, 64, 32}, {96, 32, 16}};
    ASSERT_EQ(GetDpiForWindow(hwnd), 96u) << "the tests' wine prefix runs at 100 %";
    bool opened = true;
    for (const auto& c : cases) {
        if (!opened) {
            RECT frame{};
            GetWindowRect(hwnd, &frame);
            SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(c.dpi, c.dpi), reinterpret_cast<LPARAM>(&frame));
        }
        opened = false;
        EXPECT_EQ(GetSystemMetricsForDpi(SM_CXICON, c.dpi), c.big);
        EXPECT_EQ(GetSystemMetricsForDpi(SM_CXSMICON, c.dpi), c.small);
        auto [big, big_pixels] = icon_image(reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0)));
        auto [small, small_pixels] = icon_image(reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0)));
        EXPECT_EQ(big, c.big) << c.dpi << " dpi";
        EXPECT_EQ(small, c.small) << c.dpi << " dpi";
        EXPECT_TRUE(big_pixels == images.at(c.big)) << "the large icon at " << c.dpi << " dpi is not the .ico's image";
        EXPECT_TRUE(small_pixels == images.at(c.small)) << "the small icon at " << c.dpi << " dpi is not the .ico's image";
    }
}

TEST_F(WebView2WindowTest, ServesThePageFilesUnderTheOwnOriginOnly)
{
    open_ready();
    struct Case {
        std::string uri;
        int status; // 0: no answer of ours, the request is not the launcher's
        std::string path;
        std::string type;
    };
    const Case cases[] = {
        {own + "/index.html", 200, "/index.html", "text/html; charset=utf-8"},
        {own + "/assets/app.js?v=2#top", 200, "/assets/app.js", "text/javascript; charset=utf-8"},
        {own + "/", 404, "/", ""},
        {own + "/missing.png", 404, "/missing.png", ""},
        {"https://evil.example/index.html", 0, "", ""},
        {"https://quorvale.example.evil.test/index.html", 0, "", ""},
        {"http://quorvale.example/index.html", 0, "", ""},
        {"https://quorvale.example:444/index.html", 0, "", ""},
    };
    FakeWebView& view = *runtime.view();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // The window's own check, and the filter it gave the runtime, each keep the rest out.
        for (bool filtered : {true, false}) {
            served.clear();
            auto response = view.request(c.uri, filtered);
            if (c.status == 0) {
                EXPECT_FALSE(response);
                EXPECT_TRUE(served.empty());
                continue;
            }
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, c.status);
            EXPECT_EQ(served, std::vector<std::string>{c.path});
            if (c.status == 200) {
                EXPECT_EQ(response->headers, "Content-Type: " + c.type);
                EXPECT_EQ(response->body, callbacks().serve(c.path)->bytes);
            }
        }
    }
}

TEST_F(WebView2WindowTest, MessagesCarryTheOriginOfTheirPage)
{
    open_ready();
    FakeWebView& view = *runtime.view();
    view.post(own + "/index.html", R"({"cmd":"greet","path":"Zo\u00eb","callback":1,"error":2})");
    view.post("https://evil.example/page.html", "from elsewhere");
    view.post("https://quorvale.example:8443/index.html", "another port");
    view.post("about:blank", "no origin");
    view.post(own + "/index.html", std::nullopt); // a posted object, not a text
    std::vector<std::pair<std::string, std::string>> expected{
        {own, R"({"cmd":"greet","path":"Zo\u00eb","callback":1,"error":2})"},
        {"https://evil.example", "from elsewhere"},
        {"https://quorvale.example:8443", "another port"},
        {"", "no origin"},
    };
    EXPECT_EQ(messages, expected);

    // Texts cross in UTF-16 and come back as the same UTF-8.
    messages.clear();
    view.post(own + "/index.html", "Zo\xc3\xab \xe2\x9c\x93 \xf0\x9f\x8e\xae");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].second, "Zo\xc3\xab \xe2\x9c\x93 \xf0\x9f\x8e\xae");
}

TEST_F(WebView2WindowTest, NavigationStaysOnTheOwnPage)
{
    WindowConfig c = config();
    c.extra_navigable_origin = "http://127.0.0.1:8080";
    open(c);
    runtime.later.run();
    FakeWebView& view = *runtime.view();
    struct Case {
        std::string uri;
        bool frame;
        bool cancelled;
    };
    const Case cases[] = {
        {own + "/index.html", false, false},
        {own + "/test/other.html?x=1", false, false},
        {"about:blank", false, false},
        {"http://127.0.0.1:8080/page.html", false, false},
        {"https://evil.example/", false, true},
        {"https://quorvale.example.evil.test/", false, true},
        {"http://quorvale.example/index.html", false, true},
        {"file:///C:/Windows/win.ini", false, true},
        {"data:text/html,<p>hi</p>", false, true},
        {"http://127.0.0.1:8081/page.html", false, true},
        {"https://evil.example/frame.html", true, true},
        {own + "/frame.html", true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.uri);
        EXPECT_EQ(view.navigation_cancelled(k.uri, k.frame), k.cancelled);
    }
    EXPECT_TRUE(view.new_window_handled("https://evil.example/popup.html")) << "a new window must not open";
}

TEST_F(WebView2WindowTest, DownloadsAndPermissionsAreRefused)
{
    open_ready();
    FakeWebView& view = *runtime.view();
    EXPECT_TRUE(view.download_refused());
    for (auto kind : {COREWEBVIEW2_PERMISSION_KIND_CAMERA, COREWEBVIEW2_PERMISSION_KIND_MICROPHONE,
                      COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS,
                      COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ}) {
        SCOPED_TRACE(kind);
        // The own page asks as well as a frame of some other site: neither gets it.
        EXPECT_EQ(view.permission_answer(own + "/index.html", kind), COREWEBVIEW2_PERMISSION_STATE_DENY);
        EXPECT_EQ(view.permission_answer("https://ads.example/frame", kind), COREWEBVIEW2_PERMISSION_STATE_DENY);
    }
}

TEST_F(WebView2WindowTest, AnOlderRuntimeGetsWhatItHas)
{
    // A runtime from before the later settings and the download event.
    runtime.version = {3, false};
    open_ready();
    ComPtr<FakeController> controller(runtime.controller());
    FakeWebView& view = *controller->view.Get();
    std::map<std::string, BOOL> off{{"contextMenus", FALSE}, {"devTools", FALSE}, {"browserKeys", FALSE},
                                    {"statusBar", FALSE},    {"zoom", FALSE},     {"hostObjects", FALSE},
                                    {"errorPage", FALSE}};
    EXPECT_EQ(view.settings->values, off);
    EXPECT_EQ(view.permission_answer(own + "/index.html", COREWEBVIEW2_PERMISSION_KIND_CAMERA),
              COREWEBVIEW2_PERMISSION_STATE_DENY);
    EXPECT_TRUE(failures.empty());
    SendMessageW(handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(view.handlers(), 0u);
}

TEST_F(WebView2WindowTest, ScriptsReachThePageInBatchesOneAtATime)
{
    open(config());
    // Before the web view exists a script has nowhere to run: it counts as run.
    bool early = false;
    window->evaluate("early()", [&] { early = true; });
    EXPECT_TRUE(early);
    runtime.later.run();
    FakeWebView& view = *runtime.view();
    EXPECT_TRUE(view.executed.empty());

    DeliveryQueue queue([this](std::function<void()> fn) { posted.push_back(std::move(fn)); },
                        [this](std::string script, std::function<void()> done) {
                            window->evaluate(std::move(script), std::move(done));
                        });
    queue.push("1");
    queue.push("2");
    queue.push("\"Zo\xc3\xab \xe2\x9c\x93\"");
    pump();
    ASSERT_EQ(view.executed, std::vector<std::string>{"window.__qv.deliver([1,2,\"Zo\xc3\xab \xe2\x9c\x93\"]);"});

    queue.push("4");
    queue.push("5");
    pump();
    EXPECT_EQ(view.executed.size(), 1u) << "the next batch waits until the page has run the last";
    ASSERT_TRUE(view.finish_script());
    pump();
    ASSERT_EQ(view.executed.size(), 2u);
    EXPECT_EQ(view.executed[1], "window.__qv.deliver([4,5]);");

    // A script that failed in the page still frees the channel.
    queue.push("6");
    ASSERT_TRUE(view.finish_script(E_FAIL));
    pump();
    ASSERT_EQ(view.executed.size(), 3u);
    EXPECT_EQ(view.executed[2], "window.__qv.deliver([6]);");
    ASSERT_TRUE(view.finish_script());
    pump();
    EXPECT_FALSE(view.finish_script());
}

TEST_F(WebView2WindowTest, AFailedPageProcessReloadsAndFreesTheChannel)
{
    open_ready();
    FakeWebView& view = *runtime.view();
    int done = 0;
    window->evaluate("window.__qv.deliver([1]);", [&] { ++done; });
    EXPECT_EQ(done, 0);
    view.process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    EXPECT_EQ(done, 1) << "nobody may wait for a page that is gone";
    EXPECT_EQ(view.reloads, 1);
    // The runtime's late word on the lost script changes nothing.
    ASSERT_TRUE(view.finish_script(E_FAIL));
    EXPECT_EQ(done, 1);
}

TEST_F(WebView2WindowTest, ALostBrowserProcessGetsANewWebView)
{
    open_ready();
    ComPtr<FakeController> first(runtime.controller());
    int done = 0;
    window->evaluate("window.__qv.deliver([1]);", [&] { ++done; });
    first->view->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    EXPECT_EQ(done, 1);
    pump();
    runtime.later.run();
    ASSERT_EQ(runtime.data_folders.size(), 2u);
    ASSERT_NE(runtime.controller(), first.Get());
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(first->view->handlers(), 0u);
    EXPECT_EQ(runtime.view()->navigations, std::vector<std::string>{own + "/index.html"});
    window->evaluate("window.__qv.deliver([2]);", [] {});
    EXPECT_EQ(runtime.view()->executed, std::vector<std::string>{"window.__qv.deliver([2]);"});
    EXPECT_TRUE(failures.empty());
}

TEST_F(WebView2WindowTest, ClosingTheWindowClosesTheWebView)
{
    open_ready();
    FakeController& controller = *runtime.controller();
    SendMessageW(handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(controller.closed);
    EXPECT_EQ(controller.view->handlers(), 0u);
    EXPECT_EQ(handle(), nullptr);
}

TEST_F(WebView2WindowTest, ARuntimeThatCannotStartEndsStartUp)
{
    struct Case {
        const char* what;
        HRESULT create = S_OK;
        HRESULT environment = S_OK;
        HRESULT controller = S_OK;
        std::string text; // at once from create, or later through on_failed
        bool at_once = false;
    };
    const Case cases[] = {
        {"no runtime", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_OK, S_OK, win32::missing_runtime_text(), true},
        {"refused at once", E_ACCESSDENIED, S_OK, S_OK, "the WebView2 runtime cannot start (0x80070005)", true},
        {"environment failed", S_OK, E_FAIL, S_OK, "the WebView2 runtime cannot start (0x80004005)", false},
        {"web view failed", S_OK, S_OK, E_OUTOFMEMORY, "the WebView2 runtime cannot make a web view (0x8007000e)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtime.create_result = c.create;
        runtime.environment_result = c.environment;
        runtime.controller_result = c.controller;
        failures.clear();
        auto created = create(config());
        if (c.at_once) {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error(), c.text);
            continue;
        }
        ASSERT_TRUE(created) << created.error();
        runtime.later.run();
        EXPECT_EQ(failures, std::vector<std::string>{c.text});
        EXPECT_FALSE(IsWindowVisible(handle())) << "no window stays up after a failed start";
        created->reset();
        pump();
    }
    EXPECT_EQ(closed, 0);
}

bool runtime_registered()
{
    const wchar_t* client = L"\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    for (auto [root, base] : {std::pair{HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node"}, std::pair{HKEY_CURRENT_USER, L"Software"}}) {
        std::wstring key = std::wstring(base) + client;
        if (RegGetValueW(root, key.c_str(), L"pv", RRF_RT_REG_SZ, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
            return true;
    }
    return false;
}

std::filesystem::path program_folder()
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, length)).parent_path();
}

TEST(WebView2Loader, NamesWhatIsMissing)
{
    // The build put the SDK's loader beside this test, as it does beside the launcher.
    ASSERT_TRUE(std::filesystem::exists(program_folder() / "WebView2Loader.dll"));
    std::filesystem::path empty = std::filesystem::temp_directory_path() / ("qv-no-loader-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(empty);
    auto without = win32::load_webview2(empty);
    std::filesystem::remove(empty);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error(), win32::missing_loader_text());
    EXPECT_NE(without.error().find("WebView2Loader.dll"), std::string::npos);

    if (runtime_registered())
        GTEST_SKIP() << "a WebView2 runtime is installed here";
    auto loaded = win32::load_webview2(program_folder());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), win32::missing_runtime_text());
    EXPECT_NE(loaded.error().find("WebView2 Runtime"), std::string::npos);
    EXPECT_NE(loaded.error().find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos);
}

} // namespace
