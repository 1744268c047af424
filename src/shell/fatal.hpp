#pragma once

#include <string>

namespace qv {

// Reports an error that stops start-up: standard error, and a message dialog when a
// display is available.
void report_fatal(const std::string& text);

} // namespace qv
