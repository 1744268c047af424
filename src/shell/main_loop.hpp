#pragma once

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

} // namespace qv::main_loop
