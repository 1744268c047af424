#include "app/test_hooks.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <glib.h>

#include "log/log.hpp"

namespace qv::test_hooks {
namespace {

std::atomic<gint64> worst_stall_us{0};
gint64 last_tick_us = 0;
constexpr guint tick_ms = 5;
// QV_TEST_STALL_LOG_MS: every stall longer than this goes to the log, so a benchmark can
// tell which step of a whole run it fell into. Negative: none.
gint64 log_stall_us = -1;

gboolean on_tick(gpointer)
{
    gint64 now = g_get_monotonic_time();
    if (last_tick_us != 0) {
        gint64 late = now - last_tick_us - gint64(tick_ms) * 1000;
        if (late > worst_stall_us.load())
            worst_stall_us.store(late);
        if (log_stall_us >= 0 && late > log_stall_us) {
            char message[64];
            std::snprintf(message, sizeof message, "main loop stalled %.1f ms", double(late) / 1000.0);
            log::info("qv::test", message);
        }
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
    if (const char* ms = std::getenv("QV_TEST_STALL_LOG_MS"); ms && *ms)
        log_stall_us = std::strtoll(ms, nullptr, 10) * 1000;
    g_timeout_add(tick_ms, &on_tick, nullptr);
}

} // namespace qv::test_hooks
