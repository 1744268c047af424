#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/ask_ahead.hpp"
#include "app/config.hpp"
#include "app/host_commands.hpp"
#include "facilities/facilities.hpp"
#include "net/trust.hpp"
#include "os/path.hpp"
#include "plugins/log_plugin.hpp"
#include "plugins/single_instance.hpp"
#include "shell/app.hpp"
#include "shell/fatal.hpp"
#include "shell/page_files.hpp"
#include "self_update/updater_plugin.hpp"

#ifdef QV_TEST_HOOKS
#include "app/test_hooks.hpp"
#endif

namespace {

qv::self_update::UpdaterSettings updater_settings(const qv::ProductSettings& product)
{
    qv::self_update::UpdaterSettings settings;
    settings.endpoint = product.updater.endpoint;
    settings.public_key = product.updater.public_key;
    settings.version_in_comment = product.updater.require_version_in_comment
        ? qv::self_update::VersionInComment::Required
        : qv::self_update::VersionInComment::NotRequired;
    return settings;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace qv;
    std::vector<std::string> args = os::arguments_utf8(argc, argv);
    try {
        AppConfig config = launcher_config();
        const ProductSettings& product = product_settings();
        // Every transfer of the process trusts the deployment's own CA (demo and test builds).
        net::set_extra_anchors(product.extra_ca_pem);
        CommandTable commands = host_commands();
#ifdef QV_TEST_HOOKS
        test_hooks::apply(config);
        test_hooks::add_commands(commands);
        test_hooks::start_stall_monitor();
#endif
        AppBuilder builder;
        // The single instance goes first: a second launch must end before it touches the log.
        builder.plugin(std::make_unique<SingleInstancePlugin>(args, announce_second_launch));
        builder.plugin(std::make_unique<LogPlugin>());
        if (product.updater.active)
            builder.plugin(std::make_unique<UpdaterPlugin>(updater_settings(product)));
        builder.plugin(std::make_unique<AskAheadPlugin>(product));
        builder.commands(std::move(commands));
        register_facilities(builder, {product.web_domain});
        Context context{config, [](std::string_view path) { return find_page_file(embedded_page_files(), path); }};
        auto app = builder.build(std::move(context));
        return app->run();
    } catch (const std::exception& e) {
        report_fatal(e.what());
        return 1;
    }
}
