#include "app/test_hooks.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/host_commands.hpp"
#include "log/log.hpp"
#include "os/system.hpp"
#include "shell/main_loop.hpp"

namespace qv::test_hooks {
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

constexpr std::chrono::milliseconds tick{5};
std::atomic<std::int64_t> worst_stall_us{0};
std::optional<Clock::time_point> last_tick;
// QV_TEST_STALL_LOG_MS: every stall longer than this goes to the log, so a benchmark can
// tell which step of a whole run it fell into. Absent or negative: none.
std::optional<Micros> log_stall;
main_loop::Timer monitor;

void on_tick()
{
    auto now = Clock::now();
    if (last_tick) {
        auto late = std::chrono::duration_cast<Micros>(now - *last_tick - tick);
        if (late.count() > worst_stall_us.load())
            worst_stall_us.store(late.count());
        if (log_stall && late > *log_stall) {
            char message[64];
            std::snprintf(message, sizeof message, "main loop stalled %.1f ms", double(late.count()) / 1000.0);
            log::info("qv::test", message);
        }
    }
    last_tick = now;
}

std::string origin_of(const std::string& url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return {};
    auto path = url.find('/', scheme_end + 3);
    return url.substr(0, path);
}

// QV_TEST_INSTALL_STOP names the step of a staged install at which the process dies, as
// a power loss or kill -9 would end it; read at each step, so a test sets it per start.
void stop_at_install_step(std::string_view step)
{
    const char* stop = std::getenv("QV_TEST_INSTALL_STOP");
    if (stop && step == stop) {
        log::info("qv::test", "killed at install step " + std::string(step));
        os::end_process_now();
    }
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
    add_install_commands(table, &stop_at_install_step);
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
    if (const char* ms = std::getenv("QV_TEST_STALL_LOG_MS"); ms && *ms) {
        if (long long limit = std::strtoll(ms, nullptr, 10); limit >= 0)
            log_stall = std::chrono::milliseconds(limit);
    }
    monitor = main_loop::every(tick, &on_tick);
}

} // namespace qv::test_hooks
