#pragma once
// The camera bus's socket: where it lives, how the server gets it (systemd's
// activation socket, or bound by hand under a lock), how packets and descriptors
// cross it, and who is on the other end.
//
// The socket is AF_UNIX SOCK_SEQPACKET at $XDG_RUNTIME_DIR/orvanecam/camera-bus.sock
// (directory 0700, socket 0600; /run/user/<uid> when XDG_RUNTIME_DIR is unset).

#include "platform/bytes.hpp"
#include "platform/cmio/protocol.hpp"
#include "platform/corevideo/unique_fd.hpp"

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace orvane::platform::cmio::bus {

// Failure to set up the bus socket; the text names what and why.
class BusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::filesystem::path runtimeDirectory();  // $XDG_RUNTIME_DIR, else /run/user/<uid>
std::filesystem::path busDirectory();      // runtimeDirectory()/orvanecam
std::filesystem::path busSocketPath();     // busDirectory()/camera-bus.sock
std::filesystem::path lockPathFor(const std::filesystem::path& socketPath);  // camera-bus.lock beside it

struct ListenSocket {
    corevideo::UniqueFd fd;    // listening, non-blocking, close-on-exec
    corevideo::UniqueFd lock;  // the flock that keeps a second instance off (absent when activated)
    std::filesystem::path path;
    bool activated = false;    // handed over by systemd
};

// systemd's socket (LISTEN_PID/LISTEN_FDS, fd 3) when it handed one to this process; the
// variables are then cleared so children do not see them. Throws BusError when the
// handed socket is not a listening AF_UNIX SOCK_SEQPACKET socket.
std::optional<ListenSocket> adoptActivatedSocket();

// Makes the directory (0700, ours), takes the lock beside the socket, unlinks a stale
// socket, binds (0600) and listens. Throws BusError when another instance holds the
// lock or answers on the socket, or the directory belongs to someone else.
ListenSocket bindListenSocket(const std::filesystem::path& socketPath);

// Tells systemd the service is ready (READY=1 on $NOTIFY_SOCKET); nothing without it.
void notifyReady();

// A non-blocking connected socket, or the errno of the failure.
std::variant<corevideo::UniqueFd, int> connectToBus(const std::filesystem::path& socketPath);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
std::optional<PeerCredentials> peerCredentials(int socket);

struct ReceivedPacket {
    Bytes bytes;
    std::vector<corevideo::UniqueFd> fds;  // every descriptor that came, so strays get closed
    protocol::ReceiveInfo info;
};
enum class ReceiveStatus { packet, wouldBlock, closed };
// One packet without blocking; closed at end of stream or a connection error.
ReceiveStatus receivePacket(int socket, ReceivedPacket& out);

// Sends bytes as one packet, passing fd along when it is >= 0; retries on EINTR.
// Returns 0, or the errno of the failed send.
int sendPacket(int socket, ByteView bytes, int fd, int flags);

// The sending half of a connection: never blocks. A packet that the socket cannot take
// now waits in a bounded backlog that flush() sends once the socket is writable.
class PacketChannel {
public:
    enum class SendResult { sent, queued, full, broken };

    explicit PacketChannel(corevideo::UniqueFd socket, std::size_t maxBacklog = 64);

    int fd() const { return socket_.get(); }
    // fd, when given, travels with the packet (it is duplicated if the packet must wait).
    // full: the backlog is at its limit and the packet was not kept. A droppable packet
    // never waits: it is sent at once or reported full.
    SendResult send(Bytes packet, int fd = -1, bool droppable = false);
    // Sends what waits; false when the connection broke.
    bool flush();
    bool hasBacklog() const;
    // Shuts the socket down both ways (the peer sees the end); the fd stays until destruction.
    void shutdown();

private:
    struct Pending {
        Bytes packet;
        corevideo::UniqueFd fd;
    };
    int sendNow(const Bytes& packet, int fd);  // 0 or errno

    corevideo::UniqueFd socket_;
    std::size_t maxBacklog_;
    mutable std::mutex mutex_;
    std::deque<Pending> backlog_;
    bool broken_ = false;
};

}  // namespace orvane::platform::cmio::bus
