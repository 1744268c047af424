#include "plugins/second_launch.hpp"


#include "text/line_breaks.hpp"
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
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t length = text::line_breaking_length(text.substr(i)); length > 0) {
            text::append_line_break_escape(out, text.substr(i, length));
            i += length;
            continue;
        }
        if (text[i] == '\\' || text[i] == '"')
            out += '\\';
        out += text[i++];
    }
    out += '"';
}

// The folder is shown as it is, but for what would end the line.
void append_line_safe(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t length = text::line_breaking_length(text.substr(i)); length > 0) {
            text::append_line_break_escape(out, text.substr(i, length));
            i += length;
        } else {
            out += text[i++];
        }
    }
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
    append_line_safe(line, launch.cwd);
    line += '\n';
    return line;
}

} // namespace qv
