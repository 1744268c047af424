#include "plugins/second_launch.hpp"

#include <cstdio>

#include "text/utf8.hpp"

namespace qv {

std::string encode_second_launch(const std::string& cwd, const std::vector<std::string>& args)
{
    std::string data = cwd;
    for (const auto& arg : args) {
        data += '|';
        data += arg;
    }
    data += '\0';
    return data;
}

SecondLaunch decode_second_launch(std::string_view data)
{
    if (auto nul = data.find('\0'); nul != std::string_view::npos)
        data = data.substr(0, nul);
    std::string text = text::make_valid_utf8(data);

    SecondLaunch launch;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        auto bar = text.find('|', start);
        std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (first)
            launch.cwd = std::move(piece);
        else
            launch.args.push_back(std::move(piece));
        first = false;
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return launch;
}

namespace {

void append_debug_quoted(std::string& out, std::string_view text)
{
    out += '"';
    for (char raw : text) {
        auto c = static_cast<unsigned char>(raw);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escaped[12];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
                out += escaped;
            } else {
                out += raw;
            }
        }
    }
    out += '"';
}

} // namespace

std::string second_launch_line(std::string_view package_name, const SecondLaunch& launch)
{
    std::string line(package_name);
    line += ", [";
    for (std::size_t i = 0; i < launch.args.size(); ++i) {
        if (i != 0)
            line += ", ";
        append_debug_quoted(line, launch.args[i]);
    }
    line += "], ";
    line += launch.cwd;
    line += '\n';
    return line;
}

} // namespace qv
