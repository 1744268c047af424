// qv_bench_commands COMMAND 'JSON-ARGS': runs download_file or hash_sha1 directly and
// prints like quorvale-invoke: one JSON line per event, then the answer; log records
// to standard error. Only for the benchmarks, until the harness serves both commands.
#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

#include "commands/digest.hpp"
#include "commands/download.hpp"
#include "log/log_sinks.hpp"

namespace {

void print_line(const qv::Json& value)
{
    std::string line = value.dump();
    line += '\n';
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
    if (argc != 3)
        return 2;
    qv::Json args = qv::Json::parse(argv[2], nullptr, false);
    if (args.is_discarded())
        return 2;
    qv::log::set_sinks({STDERR_FILENO});
    std::string_view command = argv[1];
    qv::CommandResult result = std::unexpected(std::string("command ") + argv[1] + " not found");
    PrintingSink sink;
    if (command == "download_file")
        result = qv::download_file({.url = args.at("url"), .path = args.at("path")}, sink);
    else if (command == "hash_sha1")
        result = qv::hash_sha1({.path = args.at("path")});
    print_line(result ? qv::Json{{"ok", *result}} : qv::Json{{"error", result.error()}});
    return result ? 0 : 1;
}
