#include "plugins/instance_channel.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "os/file.hpp"
#include "os/handle.hpp"
#include "os/posix/fd.hpp"
#include "log/log.hpp"
#include "plugins/instance_folder_posix.hpp"
#include "plugins/second_launch.hpp"
#include "os/folders.hpp"
#include "text/utf8.hpp"

namespace qv {
namespace {

constexpr std::string_view target = "qv::single_instance";
constexpr std::uint32_t max_message = 1 << 20;
constexpr guint peer_timeout_seconds = 5;
// A second start that finds the lock held but no one listening tries again for this
// long: the first instance may still be starting, or be making its socket again.
constexpr auto connect_patience = std::chrono::milliseconds(1000);
constexpr auto connect_pause = std::chrono::milliseconds(50);
// Without inotify, how often the lock holder looks at its socket file.
constexpr guint socket_check_seconds = 1;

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


bool peer_is_this_user(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials
        && credentials.uid == ::geteuid();
}

enum class HandOver { Sent, NoListener, ForeignListener };

// Sends this launch to the instance listening at `address`, once it has shown that it
// runs as this user: the message carries the player's arguments and working folder.
HandOver hand_over(const sockaddr_un& address, std::string_view data)
{
    // Non-blocking connect: a full backlog of a hung instance must not hold this start.
    os::Handle peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!peer.is_open() || ::connect(os::posix::fd(peer), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return HandOver::NoListener;
    if (!peer_is_this_user(os::posix::fd(peer)))
        return HandOver::ForeignListener;
    std::string message;
    put_le32(message, second_launch_tag);
    put_le32(message, static_cast<std::uint32_t>(data.size()));
    message += data;
    timeval patience{5, 0};
    int flags = ::fcntl(os::posix::fd(peer), F_GETFL);
    ::fcntl(os::posix::fd(peer), F_SETFL, flags & ~O_NONBLOCK);
    ::setsockopt(os::posix::fd(peer), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (!send_all(os::posix::fd(peer), message))
        log::warn(target, "the running instance did not take the second-launch message");
    return HandOver::Sent;
}

} // namespace

namespace instance_channel {

class Channel {
public:
    // One connection of a second launch, read without blocking the main loop.
    struct Peer {
        Channel* state = nullptr;
        os::Handle fd;
        std::string data;
        guint watch = 0;
        guint timeout = 0;
    };

    Receiver receiver;
    instance_folder::Folder folder;
    std::string socket_name;
    sockaddr_un address{};
    os::Handle lock;
    os::Handle listener;
    dev_t socket_dev = 0;
    ino_t socket_ino = 0;
    guint listen_watch = 0;
    os::Handle watcher; // inotify on the folder
    guint watcher_watch = 0;
    guint check_timer = 0;
    std::map<Peer*, std::unique_ptr<Peer>> peers;

    ~Channel() { close_all(); }

    void close_all()
    {
        while (!peers.empty())
            drop(peers.begin()->first);
        for (guint* source : {&listen_watch, &watcher_watch, &check_timer}) {
            if (*source)
                g_source_remove(std::exchange(*source, 0));
        }
        watcher.reset();
        if (listener.is_open()) {
            if (socket_file_is_ours())
                ::unlinkat(os::posix::fd(folder.fd), socket_name.c_str(), 0);
            listener.reset();
        }
        lock.reset();
    }

    bool socket_file_is_ours() const
    {
        struct stat info{};
        return ::fstatat(os::posix::fd(folder.fd), socket_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISSOCK(info.st_mode) && info.st_dev == socket_dev && info.st_ino == socket_ino;
    }

    // Makes the socket anew. Only the holder of the lock does this, so a live
    // instance's socket is never replaced.
    std::expected<void, std::string> listen()
    {
        if (listen_watch)
            g_source_remove(std::exchange(listen_watch, 0));
        listener.reset();
        ::unlinkat(os::posix::fd(folder.fd), socket_name.c_str(), 0);
        os::Handle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket.is_open())
            return std::unexpected(std::string("cannot create the single-instance socket: ") + std::strerror(errno));
        struct stat info{};
        if (::bind(os::posix::fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::fchmodat(os::posix::fd(folder.fd), socket_name.c_str(), 0600, 0) != 0 || ::listen(os::posix::fd(socket), 8) != 0
            || ::fstatat(os::posix::fd(folder.fd), socket_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected("cannot listen on '" + folder.path + "/" + socket_name + "': " + std::strerror(errno));
        socket_dev = info.st_dev;
        socket_ino = info.st_ino;
        listener = std::move(socket);
        listen_watch = g_unix_fd_add(os::posix::fd(listener), G_IO_IN, &Channel::on_listener, this);
        return {};
    }

    // The socket file can be deleted or replaced under a running instance (a clean-up
    // of the runtime folder, a careless script): make it again, so the next start
    // still hands over instead of running a second instance.
    void keep_reachable()
    {
        if (socket_file_is_ours())
            return;
        if (auto made = listen(); made)
            log::info(target, "the single-instance socket was gone; made it again");
        else
            log::warn(target, made.error());
    }

    void watch_folder()
    {
        watcher = os::Handle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        std::string folder_path = "/proc/self/fd/" + std::to_string(os::posix::fd(folder.fd));
        constexpr std::uint32_t changes = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ATTRIB;
        if (watcher.is_open() && ::inotify_add_watch(os::posix::fd(watcher), folder_path.c_str(), changes) >= 0) {
            watcher_watch = g_unix_fd_add(os::posix::fd(watcher), G_IO_IN, &Channel::on_folder_change, this);
            return;
        }
        watcher.reset();
        check_timer = g_timeout_add_seconds(socket_check_seconds, &Channel::on_check_timer, this);
    }

    static gboolean on_folder_change(gint fd, GIOCondition, gpointer data)
    {
        alignas(inotify_event) char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        static_cast<Channel*>(data)->keep_reachable();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_check_timer(gpointer data)
    {
        static_cast<Channel*>(data)->keep_reachable();
        return G_SOURCE_CONTINUE;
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
        auto* self = static_cast<Channel*>(data);
        for (;;) {
            os::Handle connection(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!connection.is_open())
                break;
            if (!peer_is_this_user(os::posix::fd(connection))) {
                log::warn(target, "refused a second-launch message from another user");
                continue;
            }
            auto peer = std::make_unique<Peer>();
            peer->state = self;
            peer->fd = std::move(connection);
            peer->watch = g_unix_fd_add(os::posix::fd(peer->fd), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                        &Channel::on_peer, peer.get());
            peer->timeout = g_timeout_add_seconds(peer_timeout_seconds, &Channel::on_peer_timeout, peer.get());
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
        Channel* self = peer->state;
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
            if (self->receiver)
                self->receiver(tag, message);
            return G_SOURCE_REMOVE;
        }
        peer->watch = 0;
        self->drop(peer);
        return G_SOURCE_REMOVE;
    }
};

void ChannelDeleter::operator()(Channel* channel) const { delete channel; }

std::string working_folder()
{
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer) || !text::is_valid_utf8(buffer))
        return {};
    return buffer;
}

void write_line(std::string_view text)
{
    [[maybe_unused]] auto written = os::write_all(os::standard_output(), text);
}

std::expected<Claimed, std::string> claim(const std::string& id, const std::optional<Places>& places,
                                          std::string_view message, Receiver receiver)
{
    std::expected<instance_folder::Folder, std::string> folder;
    if (places) {
        folder = instance_folder::choose(places->runtime_dir ? places->runtime_dir->c_str() : nullptr,
                                         places->data_dir, id);
    } else {
        auto data = os::local_data_dir();
        folder = instance_folder::choose(std::getenv("XDG_RUNTIME_DIR"), data ? *data : std::string(), id);
    }
    if (!folder)
        return std::unexpected(folder.error());
    ChannelPtr channel(new Channel);
    channel->receiver = std::move(receiver);
    channel->folder = std::move(*folder);
    channel->socket_name = id + "-sic.sock";
    auto address = instance_folder::socket_address(channel->folder, channel->socket_name);
    if (!address)
        return std::unexpected("the single-instance socket name is too long: " + channel->socket_name);
    channel->address = *address;

    // Never through a link: one planted here would have us create or lock its target.
    std::string lock_name = id + "-sim.lock";
    std::string lock_path = channel->folder.path + "/" + lock_name;
    os::Handle lock(::openat(os::posix::fd(channel->folder.fd), lock_name.c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock.is_open())
        return std::unexpected("cannot open '" + lock_path + "': " + std::strerror(errno));
    struct stat info{};
    if (::fstat(os::posix::fd(lock), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected("cannot use '" + lock_path + "': not a regular file");

    auto deadline = std::chrono::steady_clock::now() + connect_patience;
    while (::flock(os::posix::fd(lock), LOCK_EX | LOCK_NB) != 0) {
        // Another instance runs: hand it our working folder and arguments, then end.
        switch (hand_over(channel->address, message)) {
        case HandOver::Sent:
            return Claimed{Claim::HandedOver, nullptr};
        case HandOver::ForeignListener:
            log::warn(target, "the single-instance socket belongs to another user; starting anyway");
            return Claimed{Claim::Ordinary, nullptr};
        case HandOver::NoListener:
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            log::warn(target, "another instance holds the lock but cannot be reached; starting anyway");
            return Claimed{Claim::Ordinary, nullptr};
        }
        std::this_thread::sleep_for(connect_pause);
    }
    channel->lock = std::move(lock);
    if (auto listening = channel->listen(); !listening)
        return std::unexpected(listening.error());
    channel->watch_folder();
    return Claimed{Claim::First, std::move(channel)};
}

} // namespace instance_channel
} // namespace qv
