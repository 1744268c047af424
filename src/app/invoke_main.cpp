// quorvale-invoke: runs one host command through the launcher's own command table
// and argument decoding, without a window.
//
//   quorvale-invoke COMMAND 'JSON-ARGS'
//
// Each event is printed as one JSON line {"event": name, "payload": value}; the answer
// comes last as {"ok": value} or {"error": text}. Exit code 0 when the call resolved,
// 1 when it was rejected, 2 on a usage error. Log records go to standard error.
#include <cstdio>
#include <future>
#include <mutex>
#include <string>

#include "app/deployment.hpp"
#include "app/host_commands.hpp"
#include "log/log_sinks.hpp"
#include "net/trust.hpp"
#include "os/file.hpp"
#include "os/path.hpp"

namespace {

std::mutex output_mutex;

void print_line(const qv::Json& value)
{
    // ASCII only: U+2028, U+2029 and NEL, which JSON allows raw, would end the line
    // for some readers.
    std::string line = value.dump(-1, ' ', true, qv::Json::error_handler_t::replace);
    line += '\n';
    std::scoped_lock lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
}

class PrintingSink final : public qv::EventSink {
public:
    bool emit(std::string_view event, const qv::Json& payload) override
    {
        print_line({{"event", event}, {"payload", payload}});
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    auto arguments = qv::os::arguments_utf8(argc, argv);
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: quorvale-invoke COMMAND 'JSON-ARGS'\n");
        return 2;
    }
    qv::Json args = qv::Json::parse(arguments[2], nullptr, false);
    if (args.is_discarded()) {
        std::fprintf(stderr, "JSON-ARGS is not valid JSON\n");
        return 2;
    }
    qv::log::set_sinks({qv::os::standard_error()});
    qv::net::set_extra_anchors(qv::deployment::extra_ca_pem);

    std::promise<bool> resolved;
    auto responder = std::make_shared<qv::Responder>([&resolved](bool ok, const qv::Json& value) {
        print_line(ok ? qv::Json{{"ok", value}} : qv::Json{{"error", value}});
        std::fflush(stdout);
        resolved.set_value(ok);
    });
    auto outcome = resolved.get_future();
    {
        qv::Runtime runtime;
        auto table = qv::host_commands();
        table.serve(arguments[1], std::move(args), std::make_shared<PrintingSink>(), std::move(responder), runtime);
        outcome.wait();
    }
    return outcome.get() ? 0 : 1;
}
