#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a second launch hands to the running launcher, as plain functions.
namespace qv {

// The copy-data tag of a second launch's message.
inline constexpr std::uint32_t second_launch_tag = 1542;

struct SecondLaunch {
    std::vector<std::string> args; // program path first
    std::string cwd;
};

// The message a second launch sends: working folder, then "|" and each argument, then NUL.
std::string encode_second_launch(const std::string& cwd, const std::vector<std::string>& args);
// Reads it back; bytes that are not UTF-8 become replacement characters.
SecondLaunch decode_second_launch(std::string_view data);

// "Quorvale, [\"a\", \"b\"], /home/me\n"
std::string second_launch_line(std::string_view package_name, const SecondLaunch&);

} // namespace qv
