#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "shell/responder.hpp"
#include "shell/runtime.hpp"

namespace qv {

enum class RunMode {
    MainThread, // inside the dispatch; the main loop waits for it
    Task,       // on the async runtime
};

// The decoded arguments, in the order of the command's keys.
using DecodedArgs = std::vector<std::string>;

struct CommandSpec {
    std::string name;
    RunMode mode;
    std::vector<std::string> keys; // each a required string argument
    std::function<CommandResult(const DecodedArgs&, EventSink&)> body;
    std::vector<std::string> optional_keys = {}; // string arguments after `keys`, "" when absent
};

class CommandTable {
public:
    void add(CommandSpec);

    // Serves one call; the responder is answered exactly once, possibly from a worker.
    void serve(const std::string& name, Json args, std::shared_ptr<EventSink> events,
               std::shared_ptr<Responder> responder, Runtime& runtime) const;

    // Decodes the keys in order; the first bad key decides the error text.
    static std::expected<DecodedArgs, std::string> decode(const CommandSpec&, const Json& args);

private:
    std::map<std::string, std::shared_ptr<const CommandSpec>, std::less<>> m_commands;
};

} // namespace qv
