#include "app/ask_ahead.hpp"

#include "facilities/http_ahead.hpp"

namespace qv {

facilities::HttpRequest manifest_request(const AppConfig& config)
{
    facilities::HttpRequest request;
    request.method = "POST";
    request.url = "https://" + config.param_host + "/v2/rpc/getparameter?unwrap=true";
    request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    request.body = R"({"key":"version2"})";
    request.scope_domain = config.web_domain;
    // The page's own limit on this request.
    request.timeout = std::chrono::milliseconds(15'000);
    return request;
}

std::expected<SetupOutcome, std::string> AskAheadPlugin::setup(App& app)
{
    const AppConfig& config = app.context().config;
    app.runtime().spawn([request = manifest_request(config), ca = config.extra_ca_pem] {
        facilities::process_http_ahead().send(request, ca);
    });
    return SetupOutcome::Continue;
}

} // namespace qv
