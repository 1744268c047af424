#include "app/config.hpp"

#include "app/deployment.hpp"
#include "app/version.hpp"
#include "app/window_icon.hpp"

namespace qv {

const AppConfig& launcher_config()
{
    static const AppConfig config = [] {
        AppConfig c;
        c.package = {"Quorvale", launcher_version, "tandrelbox", "Quorvale Launcher"};
        c.bundle_identifier = "com.tandrelstudiosinc.quorvale";
        c.window.label = "main";
        c.window.title = "Quorvale";
        c.window.width = 1440;
        c.window.height = 810;
        c.window.resizable = false;
        c.window.decorations = true;
        c.window.visible = true;
        c.window.focused = true;
        c.window.first_frame_within = std::chrono::milliseconds(2000);
        c.window.url = std::string(own_origin) + "/index.html";
        c.window.icon_rgba = window_icon_rgba();
        return c;
    }();
    return config;
}

const ProductSettings& product_settings()
{
    static const ProductSettings settings = [] {
        ProductSettings s;
        s.web_domain = deployment::web_domain;
        s.param_host = deployment::param_host;
        s.updater.active = true;
        s.updater.endpoint = deployment::update_url;
        s.updater.public_key = deployment::update_public_key;
        s.updater.require_version_in_comment = deployment::update_require_version_in_comment;
        s.extra_ca_pem = deployment::extra_ca_pem;
        return s;
    }();
    return settings;
}

} // namespace qv
