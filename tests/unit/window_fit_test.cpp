#include <cstdlib>
#include <gtest/gtest.h>

#include "shell/window_fit.hpp"

using qv::PixelSize;

namespace {

struct Case {
    const char* what;
    int dpi;
    PixelSize frame;
    PixelSize work_area;
    PixelSize expected;
};

// Frames are the system's for a caption and a thin border at that scale; work areas are
// screens less a task bar of 40 logical pixels.
const Case cases[] = {
    {"fits at 100 %", 96, {16, 39}, {1920, 1040}, {1440, 810}},
    {"fits exactly", 96, {16, 39}, {1456, 849}, {1440, 810}},
    {"one pixel short in height", 96, {16, 39}, {1456, 848}, {1438, 809}},
    {"fits at 125 % on 2560 x 1440", 120, {20, 48}, {2560, 1390}, {1800, 1013}},
    {"too tall at 125 % on 1920 x 1080", 120, {20, 48}, {1920, 1030}, {1745, 982}},
    {"150 % on 1920 x 1080", 144, {24, 59}, {1920, 1020}, {1708, 961}},
    {"200 % on 3840 x 2160", 192, {32, 78}, {3840, 2080}, {2880, 1620}},
    {"narrow: width decides", 96, {16, 39}, {1024, 768}, {1008, 567}},
    {"1366 x 768 laptop", 96, {16, 39}, {1366, 728}, {1224, 689}},
    {"tiny screen", 96, {16, 39}, {320, 240}, {304, 171}},
    {"no room at all", 96, {16, 39}, {10, 10}, {1, 1}},
    {"no frame (Linux)", 96, {0, 0}, {1280, 720}, {1280, 720}},
};

TEST(WindowFit, KeepsTheSizeWhereItFitsAndTheRatioWhereItDoesNot)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PixelSize got = qv::fit_inner_size({1440, 810}, c.dpi, c.frame, c.work_area);
        EXPECT_EQ(got, c.expected) << got.width << " x " << got.height;
    }
}

TEST(WindowFit, AShrunkWindowFitsAndKeepsItsRatio)
{
    for (int dpi : {96, 120, 144, 168, 192}) {
        for (int width = 200; width <= 4000; width += 37) {
            for (int height = 150; height <= 2400; height += 29) {
                PixelSize got = qv::fit_inner_size({1440, 810}, dpi, {20, 50}, {width, height});
                ASSERT_LE(got.width + 20, width) << dpi << " " << width << " x " << height;
                ASSERT_LE(got.height + 50, height) << dpi << " " << width << " x " << height;
                ASSERT_LE(got.width, (1440 * dpi + 48) / 96);
                // Within a pixel of 16:9, and as large as the room allows.
                ASSERT_LE(std::abs(got.width * 9 - got.height * 16), 16) << got.width << " x " << got.height;
                ASSERT_TRUE(got.width + 20 >= width - 1 || got.height + 50 >= height - 1
                            || got.width == (1440 * dpi + 48) / 96)
                    << "room left on both sides: " << got.width << " x " << got.height;
            }
        }
    }
}

} // namespace
