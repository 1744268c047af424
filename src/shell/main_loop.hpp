#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

// The main thread's event loop. One implementation per platform.
namespace qv::main_loop {

// Prepares the toolkit; fails when there is no display to show a window on. Reads
// no command-line options: the launcher has none.
std::expected<void, std::string> init();

// Runs `fn` on the main loop, from any thread.
void post(std::function<void()> fn);

// Runs until quit(); returns the code given to quit().
int run();

void quit(int code);

// A repeating timer on the main loop, stopped when its owner goes. Made and dropped on
// the main thread.
class Timer {
public:
    Timer() = default;
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    bool is_active() const { return m_id != 0; }
    void cancel();

private:
    friend Timer every(std::chrono::milliseconds, std::function<void()>);
    explicit Timer(unsigned id) : m_id(id) {}
    unsigned m_id = 0;
};

// Calls `fn` on the main loop every `interval` until the timer is cancelled. A late
// tick is not made up for: the next one is `interval` after it ran.
Timer every(std::chrono::milliseconds interval, std::function<void()> fn);

} // namespace qv::main_loop
