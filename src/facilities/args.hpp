#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "commands/command.hpp"
#include "shell/responder.hpp"

// Decoding of a facility call's arguments; any JSON gives a value or a short text.
namespace qv::facilities {

inline std::expected<std::string, std::string> text_arg(const Json& args, std::string_view key)
{
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string())
        return std::unexpected("argument " + std::string(key) + " must be a string");
    return it->get<std::string>();
}

// An absent flag is false.
inline std::expected<bool, std::string> flag_arg(const Json& args, std::string_view key)
{
    if (!args.is_object())
        return std::unexpected(std::string("the arguments must be an object"));
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        return std::unexpected("argument " + std::string(key) + " must be true or false");
    return it->get<bool>();
}

inline std::string unknown_op(std::string_view facility, const std::string& op)
{
    return "unknown operation " + std::string(facility) + "." + op;
}

template <typename T>
void answer(Responder& responder, const std::expected<T, std::string>& result)
{
    if (!result)
        responder.reject(result.error());
    else if constexpr (std::is_void_v<T>)
        responder.resolve(nullptr);
    else
        responder.resolve(Json(*result));
}

} // namespace qv::facilities
