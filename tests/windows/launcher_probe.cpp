// The launcher's start-up on Windows without its commands, page and updater: the
// single-instance and log plug-ins, the main loop and the window, with the launcher's
// resources. The Windows tests start it as they would start quorvale.exe while the
// commands do not yet build for Windows.

#include <exception>
#include <memory>

#include "os/path.hpp"
#include "plugins/log_plugin.hpp"
#include "plugins/single_instance.hpp"
#include "shell/app.hpp"
#include "shell/fatal.hpp"

int main(int argc, char** argv)
{
    using namespace qv;
    try {
        AppConfig config;
        config.package = {"Quorvale", "1.0.0", "tandrelbox", "Quorvale Launcher"};
        config.bundle_identifier = "com.tandrelstudiosinc.quorvale";
        config.window.label = "main";
        config.window.title = "Quorvale";
        config.window.width = 1440;
        config.window.height = 810;
        config.window.resizable = false;
        AppBuilder builder;
        builder.plugin(std::make_unique<SingleInstancePlugin>(os::arguments_utf8(argc, argv), announce_second_launch));
        builder.plugin(std::make_unique<LogPlugin>());
        auto app = builder.build(Context{config, [](std::string_view) { return std::optional<PageFile>(); }});
        return app->run();
    } catch (const std::exception& e) {
        report_fatal(e.what());
        return 1;
    }
}
