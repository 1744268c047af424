#pragma once

#include "shell/config.hpp"

namespace qv {

// The launcher's compiled-in configuration.
const AppConfig& launcher_config();

} // namespace qv
