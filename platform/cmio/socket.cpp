#include "platform/cmio/socket.hpp"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane::platform::cmio::bus {

namespace {

using corevideo::UniqueFd;

constexpr std::size_t maxFdsPerPacket = 8;

std::string errnoText(int error) { return std::strerror(error); }

std::optional<sockaddr_un> addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

void ensurePrivateDirectory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw BusError(fmt::format("cannot create {}: {}", dir.native(), errnoText(errno)));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throw BusError(fmt::format("cannot inspect {}: {}", dir.native(), errnoText(errno)));
    if (!S_ISDIR(st.st_mode)) throw BusError(fmt::format("{} is not a directory", dir.native()));
    if (st.st_uid != ::geteuid()) throw BusError(fmt::format("{} belongs to another user", dir.native()));
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        throw BusError(fmt::format("cannot make {} private: {}", dir.native(), errnoText(errno)));
}

}  // namespace

std::filesystem::path runtimeDirectory() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') return dir;
    return fmt::format("/run/user/{}", ::getuid());
}

std::filesystem::path busDirectory() { return runtimeDirectory() / "orvanecam"; }
std::filesystem::path busSocketPath() { return busDirectory() / "camera-bus.sock"; }
std::filesystem::path lockPathFor(const std::filesystem::path& socketPath) {
    return socketPath.parent_path() / "camera-bus.lock";
}

std::optional<ListenSocket> adoptActivatedSocket() {
    int count = sd_listen_fds(1);
    if (count <= 0) return std::nullopt;
    int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) <= 0)
        throw BusError("the activation socket is not a listening AF_UNIX SOCK_SEQPACKET socket");
    // Any further descriptors are not ours to keep.
    for (int extra = fd + 1; extra < SD_LISTEN_FDS_START + count; ++extra) ::close(extra);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ListenSocket out;
    out.fd.reset(fd);
    out.activated = true;
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sun_path[0] != '\0')
        out.path = address.sun_path;
    return out;
}

ListenSocket bindListenSocket(const std::filesystem::path& socketPath) {
    auto address = addressOf(socketPath);
    if (!address) throw BusError(fmt::format("socket path {} is too long", socketPath.native()));
    ensurePrivateDirectory(socketPath.parent_path());

    ListenSocket out;
    out.path = socketPath;
    auto lockPath = lockPathFor(socketPath);
    out.lock.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.lock) throw BusError(fmt::format("cannot open {}: {}", lockPath.native(), errnoText(errno)));
    if (::flock(out.lock.get(), LOCK_EX | LOCK_NB) != 0)
        throw BusError(fmt::format("another camera extension holds {}", lockPath.native()));

    // A socket left behind is unlinked only when nobody answers on it (a service
    // manager may hold it without taking our lock).
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw BusError(fmt::format("{} exists and is not a socket", socketPath.native()));
        auto probe = connectToBus(socketPath);
        if (std::holds_alternative<UniqueFd>(probe))
            throw BusError(fmt::format("another camera extension serves {}", socketPath.native()));
        ::unlink(socketPath.c_str());
    }

    out.fd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!out.fd) throw BusError(fmt::format("cannot create the bus socket: {}", errnoText(errno)));
    if (::bind(out.fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        throw BusError(fmt::format("cannot bind {}: {}", socketPath.native(), errnoText(errno)));
    if (::chmod(socketPath.c_str(), 0600) != 0)
        throw BusError(fmt::format("cannot restrict {}: {}", socketPath.native(), errnoText(errno)));
    if (::listen(out.fd.get(), 16) != 0)
        throw BusError(fmt::format("cannot listen on {}: {}", socketPath.native(), errnoText(errno)));
    return out;
}

void notifyReady() { sd_notify(0, "READY=1"); }

std::variant<UniqueFd, int> connectToBus(const std::filesystem::path& socketPath) {
    auto address = addressOf(socketPath);
    if (!address) return ENAMETOOLONG;
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return errno;
    return fd;
}

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

ReceiveStatus receivePacket(int socket, ReceivedPacket& out) {
    out.bytes.resize(protocol::maxPacketSize);
    out.fds.clear();
    out.info = {};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * maxFdsPerPacket)];
    iovec iov{out.bytes.data(), out.bytes.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    bool reset = false;
    for (;;) {
        n = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n >= 0 || errno == EINTR) {
            if (n >= 0) break;
            continue;
        }
        // A peer that closed while our packets were unread reports ECONNRESET once;
        // what it sent before closing (an ERROR telling why) is still queued behind it.
        if (errno == ECONNRESET && !reset) {
            reset = true;
            continue;
        }
        out.bytes.clear();
        return (errno == EAGAIN || errno == EWOULDBLOCK) && !reset ? ReceiveStatus::wouldBlock : ReceiveStatus::closed;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            out.fds.emplace_back(fd);
        }
    }
    out.bytes.resize(static_cast<std::size_t>(n));
    out.info.fdsReceived = out.fds.size();
    out.info.controlTruncated = (message.msg_flags & MSG_CTRUNC) != 0;
    out.info.dataTruncated = (message.msg_flags & MSG_TRUNC) != 0;
    if (n == 0 && out.fds.empty() && !out.info.controlTruncated) return ReceiveStatus::closed;
    return ReceiveStatus::packet;
}

PacketChannel::PacketChannel(UniqueFd socket, std::size_t maxBacklog)
    : socket_(std::move(socket)), maxBacklog_(maxBacklog) {}

int sendPacket(int socket, ByteView bytes, int fd, int flags) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do {
        n = ::sendmsg(socket, &message, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? errno : 0;
}

int PacketChannel::sendNow(const Bytes& packet, int fd) {
    return sendPacket(socket_.get(), packet, fd, MSG_DONTWAIT);
}

PacketChannel::SendResult PacketChannel::send(Bytes packet, int fd, bool droppable) {
    std::lock_guard lock(mutex_);
    if (broken_) return SendResult::broken;
    if (backlog_.empty()) {
        int error = sendNow(packet, fd);
        if (error == 0) return SendResult::sent;
        if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS) {
            broken_ = true;
            return SendResult::broken;
        }
    }
    if (droppable || backlog_.size() >= maxBacklog_) return SendResult::full;
    UniqueFd copy;
    if (fd >= 0) {
        copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!copy) return SendResult::full;
    }
    backlog_.push_back({std::move(packet), std::move(copy)});
    return SendResult::queued;
}

bool PacketChannel::flush() {
    std::lock_guard lock(mutex_);
    while (!broken_ && !backlog_.empty()) {
        int error = sendNow(backlog_.front().packet, backlog_.front().fd.get());
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return true;
        if (error != 0) broken_ = true;
        else backlog_.pop_front();
    }
    return !broken_;
}

bool PacketChannel::hasBacklog() const {
    std::lock_guard lock(mutex_);
    return !backlog_.empty();
}

void PacketChannel::shutdown() {
    std::lock_guard lock(mutex_);
    broken_ = true;
    ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace orvane::platform::cmio::bus
