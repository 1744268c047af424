#include "app/test_hooks.hpp"

#include <atomic>
#include <cstdlib>
#include <glib.h>

namespace qv::test_hooks {
namespace {

std::atomic<gint64> worst_stall_us{0};
gint64 last_tick_us = 0;
constexpr guint tick_ms = 5;

gboolean on_tick(gpointer)
{
    gint64 now = g_get_monotonic_time();
    if (last_tick_us != 0) {
        gint64 late = now - last_tick_us - gint64(tick_ms) * 1000;
        if (late > worst_stall_us.load())
            worst_stall_us.store(late);
    }
    last_tick_us = now;
    return G_SOURCE_CONTINUE;
}

std::string origin_of(const std::string& url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return {};
    auto path = url.find('/', scheme_end + 3);
    return url.substr(0, path);
}

} // namespace

void apply(AppConfig& config)
{
    if (const char* url = std::getenv("QV_TEST_START_URL"); url && *url) {
        config.window.url = url;
        if (origin_of(url) != own_origin)
            config.window.extra_navigable_origin = origin_of(url);
    }
}

void add_commands(CommandTable& table)
{
    table.add({"flood", RunMode::Task, {"count"}, [](const DecodedArgs& args, EventSink& events) -> CommandResult {
                   long count = std::strtol(args[0].c_str(), nullptr, 10);
                   for (long i = 0; i < count; ++i)
                       events.emit("FLOOD", Json{{"i", i}});
                   return Json(count);
               }});
    table.add({"stall_report", RunMode::MainThread, {}, [](const DecodedArgs&, EventSink&) -> CommandResult {
                   // Each report starts a new measurement.
                   return Json{{"worstStallMs", double(worst_stall_us.exchange(0)) / 1000.0}};
               }});
}

void start_stall_monitor()
{
    g_timeout_add(tick_ms, &on_tick, nullptr);
}

} // namespace qv::test_hooks
