#include "shell/window.hpp"

namespace qv {

// WebView2 intercepts requests of an https host as easily as a scheme of its own, with no
// registration and a secure context for the page. The reserved ".example" domain never
// resolves, so a request the window failed to answer cannot reach anyone else.
const std::string_view own_origin = "https://quorvale.example";

} // namespace qv
