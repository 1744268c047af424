#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.hpp"
#include "shell/delivery.hpp"
#include "shell/dispatch.hpp"
#include "shell/main_loop.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"

namespace qv {

class App;

enum class SetupOutcome {
    Continue,
    EndProcess, // this process has nothing more to do (a second instance)
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Sends nothing over the network: the platform's check comes after every setup.
    virtual std::expected<SetupOutcome, std::string> setup(App&) = 0;
    // Runs once every plug-in is set up, the log among them, and the platform can show
    // the window: requests start here.
    virtual void ready(App&) { }
    // A page call "plugin:<name>|<command>".
    virtual void handle(const std::string& command, const Json& /*args*/, std::shared_ptr<Responder> responder)
    {
        responder->reject("command " + command + " not found");
    }
};

// A page facility: serves the page's calls that name it. It runs on the main thread;
// anything that may block belongs on the async runtime.
using FacilityHandler =
    std::function<void(const std::string& op, const Json& args, std::shared_ptr<Responder>, App&)>;

// Listens to events that the page emits (the updater's requests).
using PageEventHandler = std::function<void(const Json& payload)>;

// Makes the application's window; the platform's web view window unless a test sets one.
using WindowFactory =
    std::function<std::expected<std::unique_ptr<Window>, std::string>(const WindowConfig&, WindowCallbacks)>;

struct Context {
    AppConfig config;
    std::function<std::optional<PageFile>(std::string_view path)> page_files;
    WindowFactory make_window = {};
};

class App {
public:
    // Plug-ins are set up in the order given.
    App(Context, std::vector<std::unique_ptr<Plugin>>, CommandTable, std::map<std::string, FacilityHandler, std::less<>>);
    ~App();

    const Context& context() const { return m_context; }
    Runtime& runtime() { return *m_runtime; }

    // Sends an event to every window (windowLabel null); any thread.
    void emit_all(std::string_view event, const Json& payload);
    // An event sink for commands called from the window `label`.
    std::shared_ptr<EventSink> window_events(std::string label);

    void on_page_event(std::string event, PageEventHandler);

    // Ends the process with `code` after the main loop has stopped.
    void exit(int code);

    // Sets up the plug-ins, opens the window and runs the main loop.
    int run();

    // Serves one message that a page of `origin` posted.
    void receive(std::string_view origin, std::string_view message);

private:
    void show_window();
    void deliver(std::string item);
    void route(Json message, std::shared_ptr<Responder>);

    Context m_context;
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    CommandTable m_commands;
    std::map<std::string, FacilityHandler, std::less<>> m_facilities;
    std::map<std::string, std::vector<PageEventHandler>, std::less<>> m_page_events;
    // Workers may still run when the process ends; they are never joined.
    Runtime* m_runtime;
    // Declared before the window so that it outlives it: a closing window completes the
    // page's scripts in flight, and their completions come back to the queue.
    std::unique_ptr<DeliveryQueue> m_delivery;
    std::unique_ptr<Window> m_window;
    // Shows the window once the page's first frame is ready, or when waiting must end.
    main_loop::Timer m_show_bound;
};

class AppBuilder {
public:
    AppBuilder& plugin(std::unique_ptr<Plugin>);
    AppBuilder& commands(CommandTable);
    AppBuilder& facility(std::string name, FacilityHandler);
    std::unique_ptr<App> build(Context);

private:
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    CommandTable m_commands;
    std::map<std::string, FacilityHandler, std::less<>> m_facilities;
};

} // namespace qv
