#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

struct WindowConfig {
    std::string label;
    std::string title;
    int width = 800;  // inner size, logical pixels
    int height = 600;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focused = true;
    // A visible window stays hidden until its page says it has painted its first frame
    // (the page event `first_frame_event`), at most this long; zero shows it at once.
    std::chrono::milliseconds first_frame_within{0};
    std::string url;                       // first page to load
    // Test builds only: one more origin the window may show (never granted host calls).
    std::string extra_navigable_origin;
    // 32 x 32, may be empty. Windows takes the program's icon resource instead, at the
    // sizes of the monitor's scale.
    std::span<const std::uint8_t> icon_rgba;
    // Where a web view that must keep data (WebView2) keeps it, UTF-8; others keep none.
    std::string data_folder;
};

struct PageFile {
    std::string mime;
    std::string bytes;
};

struct WindowCallbacks {
    // A message posted by the page, with the origin of the page that sent it.
    std::function<void(std::string_view origin, std::string message)> on_message;
    // Serves a file of the application's own origin by path ("/index.html").
    std::function<std::optional<PageFile>(std::string_view path)> serve;
    std::function<void()> on_closed;
    // The web view failed after the window was created: start-up cannot go on.
    std::function<void(std::string text)> on_failed;
};

// What the page emits once its first frame, pictures and all, is ready to be seen.
inline constexpr std::string_view first_frame_event = "view:first-frame";

// The application's own origin: the only one whose pages may call the host. Each backend
// serves the embedded page files under an origin its web view can intercept.
extern const std::string_view own_origin;

// One top-level window with a web view. The public calls are the same on every
// platform; each backend implements the private hooks.
class Window {
public:
    static std::expected<std::unique_ptr<Window>, std::string> create(const WindowConfig&, WindowCallbacks);
    // Whether this machine can show the window at all (on Windows: WebView2's loader and
    // an installed runtime), asked before start-up sends anything over the network; the
    // error is the text for the player.
    static std::expected<void, std::string> check_platform();

    virtual ~Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return m_label; }

    // Runs a script in the page; `done` runs on the main loop afterwards, also on failure.
    void evaluate(std::string script, std::function<void()> done) { evaluate_impl(std::move(script), std::move(done)); }

    // Shows a window made hidden, focused if its configuration asks; again does nothing.
    void show() { show_impl(); }

protected:
    explicit Window(std::string label) : m_label(std::move(label)) { }

private:
    virtual void evaluate_impl(std::string script, std::function<void()> done) = 0;
    virtual void show_impl() = 0;

    std::string m_label;
};

} // namespace qv
