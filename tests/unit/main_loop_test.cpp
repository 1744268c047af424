// The main loop's repeating timer, on the real toolkit loop (needs a display).
#include <chrono>

#include <gtest/gtest.h>

#include "shell/main_loop.hpp"

namespace ml = qv::main_loop;
using namespace std::chrono_literals;

namespace {

class MainLoopTimer : public testing::Test {
protected:
    void SetUp() override
    {
        if (auto ready = ml::init(); !ready)
            GTEST_SKIP() << "no display: " << ready.error();
    }

    // Runs the loop until `fn` quits it, or fails the test after a while.
    void run_until_quit()
    {
        auto guard = ml::every(5s, [] { ml::quit(-1); });
        EXPECT_EQ(ml::run(), 0) << "the loop was not quit by the timer under test";
    }
};

TEST_F(MainLoopTimer, RepeatsUntilCancelled)
{
    int ticks = 0;
    int cancelled_ticks = 0;
    ml::Timer cancelled = ml::every(1ms, [&] { ++cancelled_ticks; });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.is_active());
    ml::Timer timer;
    ml::Timer stop;
    timer = ml::every(2ms, [&] {
        if (++ticks == 5) {
            // Cancelled from inside its own tick; a running timer would tick on meanwhile.
            timer.cancel();
            stop = ml::every(40ms, [] { ml::quit(0); });
        }
    });
    EXPECT_TRUE(timer.is_active());
    run_until_quit();
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(cancelled_ticks, 0);
}

TEST_F(MainLoopTimer, AMovedTimerKeepsTicksAndTheEmptiedOneCancelsNothing)
{
    int ticks = 0;
    ml::Timer outer;
    {
        ml::Timer first = ml::every(1ms, [&] {
            if (++ticks == 3)
                ml::quit(0);
        });
        outer = std::move(first);
        EXPECT_FALSE(first.is_active());
    } // `first` goes here, emptied: the timer must keep running
    run_until_quit();
    EXPECT_EQ(ticks, 3);
    outer.cancel();
}

} // namespace
