#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The platform's half of the single instance: the lock that makes one process the
// first instance, and the channel through which a later launch hands over. One
// implementation file per platform; the rules of the message live in the plug-in.
namespace qv::instance_channel {

// One message that reached the first instance: its tag and its data. Runs on the main loop.
using Receiver = std::function<void(std::uint32_t tag, std::string_view data)>;

// Where the lock and the channel live, in place of the user's own folders (tests; only
// the POSIX channel has folders).
struct Places {
    std::optional<std::string> runtime_dir;
    std::string data_dir;
};

// The lock and the listening end, held by the first instance; both go with it.
class Channel;
struct ChannelDeleter {
    void operator()(Channel*) const;
};
using ChannelPtr = std::unique_ptr<Channel, ChannelDeleter>;

enum class Claim {
    First,      // this process holds the lock and listens
    HandedOver, // another instance runs and was given `message`
    Ordinary,   // another instance holds the lock but cannot be reached
};

struct Claimed {
    Claim claim = Claim::Ordinary;
    ChannelPtr channel; // set for First only
};

// Takes the lock for `bundle_identifier`, or hands `message` (tagged second_launch_tag)
// to the instance that holds it.
std::expected<Claimed, std::string> claim(const std::string& bundle_identifier, const std::optional<Places>&,
                                          std::string_view message, Receiver);

// This process's working folder as UTF-8, or "" when it cannot be read or is not text.
std::string working_folder();

// Writes the text to standard output in one piece, so other output never splits it.
void write_line(std::string_view text);

} // namespace qv::instance_channel
