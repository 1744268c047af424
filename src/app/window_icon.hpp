#pragma once

#include <cstdint>
#include <span>

namespace qv {

// The 32 x 32 RGBA window icon (4,096 bytes), generated from the application icon.
std::span<const std::uint8_t> window_icon_rgba();

} // namespace qv
