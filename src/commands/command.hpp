#pragma once

#include <expected>
#include <string>

#include "events/sink.hpp"

// The host commands the page calls: thin functions that take decoded arguments, call one
// engine below them (transfer, delta, install, digest, zip), answer and emit. The shell's
// dispatch and the command table call them; they never call up.
namespace qv {

// What a command answers: a JSON value (null when it has none) or one error text.
using CommandResult = std::expected<Json, std::string>;

} // namespace qv
