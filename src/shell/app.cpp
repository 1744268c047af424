#include "shell/app.hpp"

#include <stdexcept>

#include "log/log.hpp"
#include "os/folders.hpp"
#include "os/path.hpp"
#include "shell/fatal.hpp"
#include "shell/main_loop.hpp"

namespace qv {
namespace {

constexpr std::string_view shell_target = "qv::shell";

// The page's facilities that this application never grants.
constexpr std::string_view refused_facilities[] = {"window", "notification", "dialog"};

std::string event_item(std::string_view event, const std::string* label, const Json& payload)
{
    Json item{{"k", "e"}, {"event", event}, {"windowLabel", label ? Json(*label) : Json(nullptr)}, {"payload", payload}};
    return item.dump(-1, ' ', false, Json::error_handler_t::replace);
}

class WindowEvents final : public EventSink {
public:
    WindowEvents(std::function<void(std::string)> deliver, std::string label)
        : m_deliver(std::move(deliver)), m_label(std::move(label))
    {
    }
    bool emit(std::string_view event, const Json& payload) override
    {
        m_deliver(event_item(event, &m_label, payload));
        return true;
    }

private:
    std::function<void(std::string)> m_deliver;
    std::string m_label;
};

} // namespace

App::App(Context context, std::vector<std::unique_ptr<Plugin>> plugins, CommandTable commands,
         std::map<std::string, FacilityHandler, std::less<>> facilities)
    : m_context(std::move(context))
    , m_plugins(std::move(plugins))
    , m_commands(std::move(commands))
    , m_facilities(std::move(facilities))
    , m_runtime(new Runtime())
{
}

App::~App()
{
    // The window leaves m_window before it closes, so what its closing sets off (the
    // queue's next batch) finds no window to hand scripts to.
    auto window = std::move(m_window);
    window.reset();
}

void App::deliver(std::string item)
{
    if (m_delivery)
        m_delivery->push(std::move(item));
}

void App::emit_all(std::string_view event, const Json& payload)
{
    deliver(event_item(event, nullptr, payload));
}

std::shared_ptr<EventSink> App::window_events(std::string label)
{
    return std::make_shared<WindowEvents>([this](std::string item) { deliver(std::move(item)); }, std::move(label));
}

void App::on_page_event(std::string event, PageEventHandler handler)
{
    m_page_events[std::move(event)].push_back(std::move(handler));
}

void App::show_window()
{
    if (m_show_bound.is_active())
        log::info(shell_target, "showing the window");
    m_show_bound.cancel();
    if (m_window)
        m_window->show();
}

void App::exit(int code)
{
    main_loop::quit(code);
}

void App::receive(std::string_view origin, std::string_view message)
{
    if (origin != own_origin) {
        log::warn(shell_target, "refused a call from origin " + std::string(origin));
        return;
    }
    Json parsed = Json::parse(message, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("callback") || !parsed.contains("error")) {
        log::warn(shell_target, "dropped a malformed call from the page");
        return;
    }
    Json ok_id = parsed["callback"];
    Json error_id = parsed["error"];
    auto responder = std::make_shared<Responder>([this, ok_id, error_id](bool ok, const Json& value) {
        Json item{{"k", "r"}, {"id", ok ? ok_id : error_id}, {"v", value}};
        deliver(item.dump(-1, ' ', false, Json::error_handler_t::replace));
    });
    route(std::move(parsed), std::move(responder));
}

void App::route(Json message, std::shared_ptr<Responder> responder)
{
    auto cmd_it = message.find("cmd");
    if (cmd_it == message.end() || !cmd_it->is_string()) {
        responder->reject("the call names no command");
        return;
    }
    std::string cmd = cmd_it->get<std::string>();

    if (auto facility_it = message.find("__facility"); facility_it != message.end()) {
        std::string facility = facility_it->is_string() ? facility_it->get<std::string>() : std::string();
        for (auto refused : refused_facilities) {
            if (facility == refused) {
                responder->reject(facility + "." + cmd + " is not allowed for this application");
                return;
            }
        }
        if (facility == "event" && cmd == "emit") {
            std::string event = message.value("event", "");
            Json payload = message.value("payload", Json(nullptr));
            std::string label = m_window ? m_window->label() : std::string();
            deliver(event_item(event, &label, payload));
            if (auto it = m_page_events.find(event); it != m_page_events.end()) {
                for (auto& handler : it->second)
                    handler(payload);
            }
            responder->resolve(nullptr);
            return;
        }
        auto handler = m_facilities.find(facility);
        if (handler == m_facilities.end()) {
            responder->reject("facility " + facility + " not found");
            return;
        }
        handler->second(cmd, message, std::move(responder), *this);
        return;
    }

    if (cmd.starts_with("plugin:")) {
        auto bar = cmd.find('|');
        std::string plugin = cmd.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
        std::string command = bar == std::string::npos ? std::string() : cmd.substr(bar + 1);
        for (auto& candidate : m_plugins) {
            if (candidate->name() == plugin) {
                candidate->handle(command, message, std::move(responder));
                return;
            }
        }
        responder->reject("plugin " + plugin + " not found");
        return;
    }

    std::string label = m_window ? m_window->label() : std::string("main");
    m_commands.serve(cmd, std::move(message), window_events(label), std::move(responder), *m_runtime);
}

int App::run()
{
    for (auto& plugin : m_plugins) {
        auto outcome = plugin->setup(*this);
        if (!outcome)
            throw std::runtime_error(std::string(plugin->name()) + ": " + outcome.error());
        if (*outcome == SetupOutcome::EndProcess)
            return 0;
    }
    // A player without what the window needs gets the message before anything of the
    // launcher's leaves the machine. A test's own window needs nothing of the platform.
    if (!m_context.make_window) {
        if (auto usable = Window::check_platform(); !usable)
            throw std::runtime_error(usable.error());
    }
    for (auto& plugin : m_plugins)
        plugin->ready(*this);

    // The toolkit starts only now: a second launch has already handed over and ended.
    if (auto ready = main_loop::init(); !ready)
        throw std::runtime_error(ready.error());
    WindowCallbacks callbacks;
    callbacks.on_message = [this](std::string_view origin, std::string message) { receive(origin, message); };
    callbacks.serve = m_context.page_files;
    callbacks.on_closed = [this] { exit(0); };
    callbacks.on_failed = [this](std::string text) {
        report_fatal(text);
        exit(1);
    };
    WindowConfig window_config = m_context.config.window;
    // Kept hidden until the page has its pictures on the screen: a window that showed at
    // once would flash the bare black page, and a start that is over first never shows it.
    bool wait_for_first_frame = window_config.visible && window_config.first_frame_within.count() > 0;
    if (wait_for_first_frame) {
        window_config.visible = false;
        on_page_event(std::string(first_frame_event), [this](const Json&) { show_window(); });
    }
    // A web view that keeps data keeps it in the program's own folder, beside the log.
    if (auto local = os::local_data_dir(); local && window_config.data_folder.empty())
        window_config.data_folder = os::path_to_utf8(os::path_from_utf8(*local)
                                                     / os::path_from_utf8(m_context.config.bundle_identifier) / "webview");
    auto window = m_context.make_window ? m_context.make_window(window_config, std::move(callbacks))
                                        : Window::create(window_config, std::move(callbacks));
    if (!window)
        throw std::runtime_error(window.error());
    m_window = std::move(*window);
    if (wait_for_first_frame) {
        // A picture that never loads must not hide the launcher.
        m_show_bound = main_loop::every(window_config.first_frame_within, [this] {
            log::warn(shell_target, "the page's first frame did not come in time; showing the window");
            show_window();
        });
    }
    m_delivery = std::make_unique<DeliveryQueue>(
        [](std::function<void()> fn) { main_loop::post(std::move(fn)); },
        [this](std::string script, std::function<void()> done) {
            // Without a window the page is gone: the rest stays undelivered.
            if (m_window)
                m_window->evaluate(std::move(script), std::move(done));
        });
    return main_loop::run();
}

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::commands(CommandTable table)
{
    m_commands = std::move(table);
    return *this;
}

AppBuilder& AppBuilder::facility(std::string name, FacilityHandler handler)
{
    m_facilities[std::move(name)] = std::move(handler);
    return *this;
}

std::unique_ptr<App> AppBuilder::build(Context context)
{
    return std::make_unique<App>(std::move(context), std::move(m_plugins), std::move(m_commands),
                                 std::move(m_facilities));
}

} // namespace qv
