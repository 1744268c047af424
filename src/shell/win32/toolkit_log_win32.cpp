#include "shell/toolkit_log.hpp"

namespace qv {

// The Win32 backend has no toolkit log of its own: its code writes through the facade.
void route_toolkit_log() {}

} // namespace qv
