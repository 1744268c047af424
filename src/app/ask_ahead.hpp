#pragma once

#include <string>
#include <string_view>

#include "app/config.hpp"
#include "facilities/http.hpp"
#include "shell/app.hpp"

namespace qv {

// The page's version-manifest request, byte for byte as the page sends it; the page's
// first one then takes the answer of this one (see facilities::HttpAhead). Should the two
// ever differ, the page's request simply goes out by itself.
facilities::HttpRequest manifest_request(const ProductSettings&);

// Sends the manifest request as the launcher starts, while the window and the page load,
// so that a far parameter service costs the start no extra round trips. It goes after the
// single instance, so a second launch sends nothing.
class AskAheadPlugin final : public Plugin {
public:
    explicit AskAheadPlugin(const ProductSettings& product)
        : m_request(manifest_request(product))
    {
    }
    std::string_view name() const override { return "ask-ahead"; }
    std::expected<SetupOutcome, std::string> setup(App&) override;
    void ready(App&) override;

private:
    facilities::HttpRequest m_request;
    bool m_claimed = false;
};

} // namespace qv
