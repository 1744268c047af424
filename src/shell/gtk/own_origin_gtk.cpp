#include "shell/window.hpp"

namespace qv {

// A scheme of our own, registered with WebKit by the window.
const std::string_view own_origin = "qv://localhost";

} // namespace qv
