#include "shell/window_fit.hpp"

#include <algorithm>
#include <cstdint>

namespace qv {

PixelSize fit_inner_size(PixelSize logical, int dpi, PixelSize frame, PixelSize work_area)
{
    if (logical.width <= 0 || logical.height <= 0)
        return {1, 1};
    auto scale = [dpi](int value) {
        // Rounded to the nearest pixel, as the system's own scaling (MulDiv) does.
        return static_cast<int>((std::int64_t(value) * dpi + 48) / 96);
    };
    PixelSize wanted{scale(logical.width), scale(logical.height)};
    PixelSize room{work_area.width - frame.width, work_area.height - frame.height};
    if (wanted.width <= room.width && wanted.height <= room.height)
        return wanted;
    room.width = std::max(room.width, 1);
    room.height = std::max(room.height, 1);
    // Rounded down, so the result fits; the ratio is off by less than a pixel.
    PixelSize fitted;
    if (std::int64_t(room.width) * logical.height <= std::int64_t(room.height) * logical.width) {
        fitted.width = room.width;
        fitted.height = static_cast<int>(std::int64_t(room.width) * logical.height / logical.width);
    } else {
        fitted.height = room.height;
        fitted.width = static_cast<int>(std::int64_t(room.height) * logical.width / logical.height);
    }
    return {std::max(fitted.width, 1), std::max(fitted.height, 1)};
}

} // namespace qv
