#include "app/config.hpp"

#include "app/deployment.hpp"
#include "app/window_icon.hpp"

namespace qv {

const AppConfig& launcher_config()
{
    static const AppConfig config = [] {
        AppConfig c;
        c.package = {"Quorvale", "1.0.0", "tandrelbox", "Quorvale Launcher"};
        c.bundle_identifier = "com.tandrelstudiosinc.quorvale";
        c.window.label = "main";
        c.window.title = "Quorvale";
        c.window.width = 1440;
        c.window.height = 810;
        c.window.resizable = false;
        c.window.decorations = true;
        c.window.visible = true;
        c.window.focused = true;
        c.window.url = std::string(own_origin) + "/index.html";
        c.window.icon_rgba = window_icon_rgba();
        c.web_domain = deployment::web_domain;
        c.param_host = deployment::param_host;
        c.updater.active = true;
        c.updater.endpoint = deployment::update_url;
        c.updater.public_key = deployment::update_public_key;
        c.updater.require_version_in_comment = deployment::update_require_version_in_comment;
        return c;
    }();
    return config;
}

} // namespace qv
