// A window whose web view is another program on the other end of the standard streams:
// the test build's view, so that the page's own script can run where no web view exists
// (under wine, which has no WebView2 runtime) and still reach every host path for real.
//
// One JSON object a line. The host writes on standard error (standard output carries the
// log), each line starting with "qv-view ":
//   {"t":"open","origin":O,"url":U,"bootstrap":S}  load U, running S before any page script
//   {"t":"file","id":N,"path":P,"mime":M,"status":200|404,"body":B64}  answers a "get"
//   {"t":"eval","id":N,"script":S}                 run S in the page, then answer "done"
// The view writes on standard input:
//   {"t":"get","id":N,"path":P}                    a file of the own origin
//   {"t":"post","origin":O,"message":M}            a message the page posted
//   {"t":"done","id":N}                            the script N has run
// The end of standard input is the view going away: the window is closed.
#include "shell/window.hpp"

#include <windows.h>

#include <sodium.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "log/log.hpp"
#include "commands/command.hpp"
#include "shell/main_loop.hpp"
#include "shell/page_bootstrap.hpp"

namespace qv {
namespace {

constexpr std::string_view shell_target = "qv::shell";
constexpr std::string_view frame_prefix = "qv-view ";

std::string base64(std::string_view bytes)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

bool write_line(HANDLE out, const std::string& line)
{
    std::string_view left = line;
    while (!left.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, left.data(), static_cast<DWORD>(left.size()), &written, nullptr) || written == 0)
            return false;
        left.remove_prefix(written);
    }
    return true;
}

// What the reader thread and the window share; the reader may outlive the window.
struct Inbox {
    std::atomic<bool> window_alive{true};
};

class PipeWindow final : public Window {
public:
    PipeWindow(const WindowConfig& config, WindowCallbacks callbacks)
        : Window(config.label), m_callbacks(std::move(callbacks))
    {
        m_out = GetStdHandle(STD_ERROR_HANDLE);
    }

    // The process is ending: scripts in flight are dropped with the view.
    ~PipeWindow() override { m_inbox->window_alive = false; }

    std::expected<void, std::string> open(const WindowConfig& config)
    {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        if (!m_out || m_out == INVALID_HANDLE_VALUE || !in || in == INVALID_HANDLE_VALUE)
            return std::unexpected("the view's pipe is not connected");
        if (sodium_init() < 0)
            return std::unexpected("cannot prepare the view's encoder");
        Json open{{"t", "open"},
                  {"origin", own_origin},
                  {"url", config.url},
                  {"bootstrap", page_bootstrap_script("__qvViewPost(message);")}};
        if (!send(open))
            return std::unexpected("cannot write to the view's pipe");
        start_reader(in);
        return {};
    }

private:
    // The view at the pipe's other end is there from the start.
    void show_impl() override { }

    void evaluate_impl(std::string script, std::function<void()> done) override
    {
        std::uint64_t id = ++m_next_id;
        if (!send(Json{{"t", "eval"}, {"id", id}, {"script", std::move(script)}})) {
            done();
            return;
        }
        m_pending.emplace(id, std::move(done));
    }

    bool send(const Json& frame)
    {
        std::string line(frame_prefix);
        line += frame.dump(-1, ' ', false, Json::error_handler_t::replace);
        line += '\n';
        return write_line(m_out, line);
    }

    void start_reader(HANDLE in)
    {
        // The reader blocks in ReadFile for the life of the process; it hands each line to
        // the main loop, where the window (if it still exists) takes it.
        auto inbox = m_inbox;
        PipeWindow* self = this;
        std::thread([in, inbox, self] {
            std::string buffer;
            char chunk[16384];
            for (;;) {
                DWORD got = 0;
                if (!ReadFile(in, chunk, sizeof chunk, &got, nullptr) || got == 0)
                    break;
                buffer.append(chunk, got);
                std::size_t start = 0;
                for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
                    main_loop::post([inbox, self, line = buffer.substr(start, end - start)]() mutable {
                        if (inbox->window_alive)
                            self->take(std::move(line));
                    });
                }
                buffer.erase(0, start);
            }
            main_loop::post([inbox, self] {
                if (inbox->window_alive)
                    self->view_gone();
            });
        }).detach();
    }

    void take(std::string line)
    {
        Json frame = Json::parse(line, nullptr, false);
        std::string type = frame.is_object() ? frame.value("t", "") : "";
        if (type == "post") {
            if (m_callbacks.on_message)
                m_callbacks.on_message(frame.value("origin", ""), frame.value("message", ""));
        } else if (type == "done") {
            auto it = m_pending.find(frame.value("id", std::uint64_t{0}));
            if (it == m_pending.end())
                return;
            auto done = std::move(it->second);
            m_pending.erase(it);
            done();
        } else if (type == "get") {
            serve(frame.value("id", std::uint64_t{0}), frame.value("path", ""));
        } else {
            log::warn(shell_target, "the view sent a line that is no frame");
        }
    }

    void serve(std::uint64_t id, const std::string& path)
    {
        std::optional<PageFile> file;
        if (m_callbacks.serve)
            file = m_callbacks.serve(path);
        Json answer{{"t", "file"}, {"id", id}, {"path", path}};
        answer["status"] = file ? 200 : 404;
        answer["mime"] = file ? file->mime : std::string();
        answer["body"] = file ? base64(file->bytes) : std::string();
        send(answer);
    }

    void view_gone()
    {
        log::info(shell_target, "the view closed its pipe");
        auto pending = std::exchange(m_pending, {});
        for (auto& [id, done] : pending)
            done();
        if (m_callbacks.on_closed)
            m_callbacks.on_closed();
    }

    WindowCallbacks m_callbacks;
    HANDLE m_out = nullptr;
    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    std::uint64_t m_next_id = 0;
    std::map<std::uint64_t, std::function<void()>> m_pending;
};

} // namespace

// The view at the other end of the pipe needs nothing of this machine.
std::expected<void, std::string> Window::check_platform() { return {}; }

std::expected<std::unique_ptr<Window>, std::string> Window::create(const WindowConfig& config,
                                                                   WindowCallbacks callbacks)
{
    auto window = std::make_unique<PipeWindow>(config, std::move(callbacks));
    if (auto opened = window->open(config); !opened)
        return std::unexpected(opened.error());
    return window;
}

} // namespace qv
