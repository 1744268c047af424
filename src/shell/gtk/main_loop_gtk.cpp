#include "shell/main_loop.hpp"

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

} // namespace qv::main_loop
