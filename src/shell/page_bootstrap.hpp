#pragma once

#include <string>
#include <string_view>

namespace qv {

// The script every backend runs before any page script, in the top frame only: the
// channel the page library uses (`window.__qv`). Messages to the host leave through
// `post_statement`, the backend's JavaScript that posts the text in `message`; events from
// the host arrive through `deliver`, queued until the page library takes them.
std::string page_bootstrap_script(std::string_view post_statement);

} // namespace qv
