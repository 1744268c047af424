#include "net/proxy.hpp"

namespace qv::net {

// The desktop's own proxy settings (GNOME's, KDE's) are not read: the environment
// variables, which libcurl reads by itself, are where Linux programs look.
ProxyChoice system_proxy(std::string_view) { return {}; }

InternetSettings internet_settings() { return {}; }

} // namespace qv::net
