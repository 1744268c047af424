#include "app/ask_ahead.hpp"

#include "facilities/http_ahead.hpp"

namespace qv {

facilities::HttpRequest manifest_request(const ProductSettings& product)
{
    facilities::HttpRequest request;
    request.method = "POST";
    request.url = "https://" + product.param_host + "/v2/rpc/getparameter?unwrap=true";
    request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    request.body = R"({"key":"version2"})";
    request.scope_domain = product.web_domain;
    // The page's own limit on this request.
    request.timeout = std::chrono::milliseconds(15'000);
    return request;
}

std::expected<SetupOutcome, std::string> AskAheadPlugin::setup(App&)
{
    // Claimed here, on the main thread, so that the page's request can never overtake it
    // and go out beside it; sent from a worker once start-up may use the network.
    m_claimed = facilities::process_http_ahead().claim(m_request);
    return SetupOutcome::Continue;
}

void AskAheadPlugin::ready(App& app)
{
    if (m_claimed)
        app.runtime().spawn([] { facilities::process_http_ahead().perform(); });
}

} // namespace qv
