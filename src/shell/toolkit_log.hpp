#pragma once

namespace qv {

// Sends the records that the toolkit and the web view write to the logging facade.
void route_toolkit_log();

} // namespace qv
