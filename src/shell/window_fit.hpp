#pragma once

namespace qv {

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

// The window's inner size in physical pixels: `logical` scaled to `dpi` (96 is 100 %)
// where that and the frame around it fit `work_area` (the monitor without its task bars,
// in physical pixels); otherwise the largest size of the same aspect ratio that does.
// A window larger than the screen would hide the bottom of the page.
PixelSize fit_inner_size(PixelSize logical, int dpi, PixelSize frame, PixelSize work_area);

} // namespace qv
