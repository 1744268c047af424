#include "plugins/single_instance.hpp"

#include <utility>

#include "log/log.hpp"

namespace qv {

void announce_second_launch(App& app, const SecondLaunch& launch)
{
    instance_channel::write_line(second_launch_line(app.context().config.package.name, launch));
    app.emit_all("single-instance", Json{{"args", launch.args}, {"cwd", launch.cwd}});
}

SingleInstancePlugin::SingleInstancePlugin(std::vector<std::string> args, SecondLaunchCallback callback)
    : m_args(std::move(args)), m_callback(std::move(callback))
{
}

SingleInstancePlugin::~SingleInstancePlugin() = default;

void SingleInstancePlugin::release() { m_channel.reset(); }

void SingleInstancePlugin::use_folders(std::optional<std::string> runtime_dir, std::string data_dir)
{
    m_places = instance_channel::Places{std::move(runtime_dir), std::move(data_dir)};
}

std::expected<SetupOutcome, std::string> SingleInstancePlugin::setup(App& app)
{
    std::string message = encode_second_launch(instance_channel::working_folder(), m_args);
    // A message with any other tag is read and ignored.
    auto receive = [this, &app](std::uint32_t tag, std::string_view data) {
        if (tag == second_launch_tag && m_callback)
            m_callback(app, decode_second_launch(data));
    };
    auto claimed = instance_channel::claim(app.context().config.bundle_identifier, m_places, message, receive);
    if (!claimed)
        return std::unexpected(claimed.error());
    switch (claimed->claim) {
    case instance_channel::Claim::First:
        m_channel = std::move(claimed->channel);
        return SetupOutcome::Continue;
    case instance_channel::Claim::HandedOver:
        return SetupOutcome::EndProcess;
    case instance_channel::Claim::Ordinary:
        m_ordinary = true;
        return SetupOutcome::Continue; // the channel logged why
    }
    return SetupOutcome::Continue;
}

void SingleInstancePlugin::ready(App& app)
{
    const std::string& id = app.context().config.bundle_identifier;
    if (m_channel)
        log::info("qv::single-instance", "this is the one instance: it holds the lock of " + id);
    else if (m_ordinary)
        log::info("qv::single-instance", "another instance of " + id + " holds the lock; running as an ordinary one");
}

} // namespace qv
