#include "shell/main_loop.hpp"

#include <algorithm>
#include <utility>

#include <gtk/gtk.h>

namespace qv::main_loop {
namespace {

int exit_code = 0;
bool running = false;

gboolean run_posted(gpointer data)
{
    auto* fn = static_cast<std::function<void()>*>(data);
    try {
        (*fn)();
    } catch (...) {
        // Nothing may unwind through GLib.
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

gboolean run_tick(gpointer data)
{
    auto* fn = static_cast<std::function<void()>*>(data);
    try {
        (*fn)();
    } catch (...) {
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

std::expected<void, std::string> init()
{
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot open the display"));
    return {};
}

void post(std::function<void()> fn)
{
    // Below redraw priority, so a flood of deliveries never starves painting.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

int run()
{
    running = true;
    gtk_main();
    running = false;
    return exit_code;
}

void quit(int code)
{
    exit_code = code;
    if (running)
        gtk_main_quit();
}

Timer::Timer(Timer&& other) noexcept : m_id(std::exchange(other.m_id, 0u)) {}

Timer& Timer::operator=(Timer&& other) noexcept
{
    if (this != &other) {
        cancel();
        m_id = std::exchange(other.m_id, 0u);
    }
    return *this;
}

void Timer::cancel()
{
    if (m_id != 0)
        g_source_remove(std::exchange(m_id, 0u));
}

Timer every(std::chrono::milliseconds interval, std::function<void()> fn)
{
    auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(interval.count(), 0));
    return Timer(g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_tick, new std::function<void()>(std::move(fn)),
                                    free_posted));
}

} // namespace qv::main_loop
