#include "plugins/single_instance.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "commands/unique_fd.hpp"
#include "log/log.hpp"
#include "shell/platform_dirs.hpp"

namespace qv {
namespace {

constexpr std::string_view target = "qv::single_instance";
constexpr std::uint32_t max_message = 1 << 20;
constexpr guint peer_timeout_seconds = 5;

std::optional<sockaddr_un> socket_address(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

void put_le32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t get_le32(const std::string& in, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

bool send_all(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string current_dir()
{
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer) || !g_utf8_validate(buffer, -1, nullptr))
        return {};
    return buffer;
}

} // namespace

struct SingleInstancePlugin::State {
    // One connection of a second launch, read without blocking the main loop.
    struct Peer {
        State* state = nullptr;
        UniqueFd fd;
        std::string data;
        guint watch = 0;
        guint timeout = 0;
    };

    App* app = nullptr;
    SecondLaunchCallback* callback = nullptr;
    UniqueFd lock;
    UniqueFd listener;
    std::string socket_path;
    guint listen_watch = 0;
    std::map<Peer*, std::unique_ptr<Peer>> peers;

    ~State() { close_all(); }

    void close_all()
    {
        while (!peers.empty())
            drop(peers.begin()->first);
        if (listen_watch)
            g_source_remove(std::exchange(listen_watch, 0));
        if (listener.is_open()) {
            ::unlink(socket_path.c_str());
            listener.reset();
        }
        lock.reset();
    }

    void drop(Peer* peer)
    {
        if (peer->watch)
            g_source_remove(peer->watch);
        if (peer->timeout)
            g_source_remove(peer->timeout);
        peers.erase(peer);
    }

    static gboolean on_listener(gint fd, GIOCondition, gpointer data)
    {
        auto* self = static_cast<State*>(data);
        for (;;) {
            UniqueFd connection(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!connection.is_open())
                break;
            ucred credentials{};
            socklen_t length = sizeof credentials;
            if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
                || credentials.uid != ::getuid()) {
                log::warn(target, "refused a second-launch message from another user");
                continue;
            }
            auto peer = std::make_unique<Peer>();
            peer->state = self;
            peer->fd = std::move(connection);
            peer->watch = g_unix_fd_add(peer->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                        &State::on_peer, peer.get());
            peer->timeout = g_timeout_add_seconds(peer_timeout_seconds, &State::on_peer_timeout, peer.get());
            self->peers[peer.get()] = std::move(peer);
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_peer_timeout(gpointer data)
    {
        auto* peer = static_cast<Peer*>(data);
        peer->timeout = 0; // this source ends by returning G_SOURCE_REMOVE
        peer->state->drop(peer);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_peer(gint fd, GIOCondition, gpointer data)
    {
        auto* peer = static_cast<Peer*>(data);
        State* self = peer->state;
        char buffer[16384];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return G_SOURCE_CONTINUE;
            if (n <= 0)
                break; // the peer ended (or failed) before a whole message
            peer->data.append(buffer, static_cast<std::size_t>(n));
            if (peer->data.size() < 8)
                continue;
            std::uint32_t length = get_le32(peer->data, 4);
            if (length > max_message) {
                log::warn(target, "refused an over-long second-launch message");
                break;
            }
            if (peer->data.size() < 8 + std::size_t(length))
                continue;
            std::uint32_t tag = get_le32(peer->data, 0);
            std::string message = peer->data.substr(8, length);
            peer->watch = 0; // this source ends by returning G_SOURCE_REMOVE
            self->drop(peer);
            // A message with any other tag is read and ignored.
            if (tag == second_launch_tag && self->callback && *self->callback)
                (*self->callback)(*self->app, decode_second_launch(message));
            return G_SOURCE_REMOVE;
        }
        peer->watch = 0;
        self->drop(peer);
        return G_SOURCE_REMOVE;
    }
};

SingleInstancePlugin::SingleInstancePlugin(std::vector<std::string> args, SecondLaunchCallback callback)
    : m_args(std::move(args)), m_callback(std::move(callback))
{
}

SingleInstancePlugin::~SingleInstancePlugin() = default;

void SingleInstancePlugin::release()
{
    if (m_state)
        m_state->close_all();
}

std::expected<SetupOutcome, std::string> SingleInstancePlugin::setup(App& app)
{
    const std::string& id = app.context().config.bundle_identifier;
    auto dir = platform_dirs::runtime_dir(id);
    if (!dir)
        return std::unexpected(dir.error());
    m_state = std::make_unique<State>();
    m_state->app = &app;
    m_state->callback = &m_callback;
    m_state->socket_path = *dir + "/" + id + "-sic.sock";
    auto address = socket_address(m_state->socket_path);
    if (!address)
        return std::unexpected("the single-instance socket path is too long: " + m_state->socket_path);

    std::string lock_path = *dir + "/" + id + "-sim.lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.is_open())
        return std::unexpected("cannot open '" + lock_path + "': " + std::strerror(errno));

    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // Another instance runs: hand it our working folder and arguments, then end.
        UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (peer.is_open() && ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            std::string data = encode_second_launch(current_dir(), m_args);
            std::string message;
            put_le32(message, second_launch_tag);
            put_le32(message, static_cast<std::uint32_t>(data.size()));
            message += data;
            if (!send_all(peer.get(), message))
                log::warn(target, "the running instance did not take the second-launch message");
            return SetupOutcome::EndProcess;
        }
        // The running instance has no socket (yet): carry on as an ordinary instance.
        log::warn(target, "another instance holds the lock but cannot be reached; starting anyway");
        return SetupOutcome::Continue;
    }
    m_state->lock = std::move(lock);

    // Only the holder of the lock replaces a stale socket file.
    ::unlink(m_state->socket_path.c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.is_open())
        return std::unexpected(std::string("cannot create the single-instance socket: ") + std::strerror(errno));
    mode_t old_mask = ::umask(0177);
    int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    ::umask(old_mask);
    if (bound != 0 || ::listen(listener.get(), 8) != 0)
        return std::unexpected("cannot listen on '" + m_state->socket_path + "': " + std::strerror(errno));
    m_state->listener = std::move(listener);
    m_state->listen_watch = g_unix_fd_add(m_state->listener.get(), G_IO_IN, &State::on_listener, m_state.get());
    return SetupOutcome::Continue;
}

} // namespace qv
