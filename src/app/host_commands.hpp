#pragma once

#include "app/config.hpp"
#include "shell/dispatch.hpp"

namespace qv {

// The five commands the page may call, shared by the launcher and the command harness.
CommandTable host_commands(const ProductSettings&);

} // namespace qv
