#include "shell/dispatch.hpp"

#include "log/log.hpp"

namespace qv {
namespace {

constexpr std::string_view target = "qv::commands";

std::string invalid_args(const std::string& key, const std::string& command, const std::string& reason)
{
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

void run(const CommandSpec& spec, const Json& args, EventSink& events, Responder& responder)
{
    auto decoded = CommandTable::decode(spec, args);
    if (!decoded) {
        log::warn(target, spec.name + ": " + decoded.error());
        responder.reject(decoded.error());
        return;
    }
    log::info(target, spec.name + " " + Json(*decoded).dump(-1, ' ', false, Json::error_handler_t::replace));
    CommandResult result = spec.body(*decoded, events);
    if (result)
        log::info(target, spec.name + " done");
    else
        log::warn(target, spec.name + " failed: " + result.error());
    responder.answer(result);
}

} // namespace

void CommandTable::add(CommandSpec spec)
{
    auto name = spec.name;
    m_commands[name] = std::make_shared<const CommandSpec>(std::move(spec));
}

std::expected<DecodedArgs, std::string> CommandTable::decode(const CommandSpec& spec, const Json& args)
{
    DecodedArgs decoded;
    decoded.reserve(spec.keys.size() + spec.optional_keys.size());
    for (std::size_t i = 0; i < spec.keys.size() + spec.optional_keys.size(); ++i) {
        bool required = i < spec.keys.size();
        const auto& key = required ? spec.keys[i] : spec.optional_keys[i - spec.keys.size()];
        auto it = args.is_object() ? args.find(key) : args.end();
        if (it == args.end() && !required) {
            decoded.emplace_back();
            continue;
        }
        if (it == args.end())
            return std::unexpected(
                invalid_args(key, spec.name, "command " + spec.name + " missing required key " + key));
        try {
            decoded.push_back(it->get<std::string>());
        } catch (const Json::exception& e) {
            // The JSON reader's own type-mismatch text names what it found.
            return std::unexpected(invalid_args(key, spec.name, e.what()));
        }
    }
    return decoded;
}

void CommandTable::serve(const std::string& name, Json args, std::shared_ptr<EventSink> events,
                         std::shared_ptr<Responder> responder, Runtime& runtime) const
{
    auto it = m_commands.find(name);
    if (it == m_commands.end()) {
        responder->reject("command " + name + " not found");
        return;
    }
    auto spec = it->second;
    if (spec->mode == RunMode::MainThread) {
        run(*spec, args, *events, *responder);
        return;
    }
    runtime.spawn([spec, args = std::move(args), events = std::move(events),
                   responder = std::move(responder)] {
        try {
            run(*spec, args, *events, *responder);
        } catch (const std::exception& e) {
            responder->reject(e.what());
        }
    });
}

} // namespace qv
