#pragma once
// The machinery behind the extension API: object ids, the bus server (one I/O thread
// on epoll), the clients and what each has started, queued, announced and leased.
// Internal to platform/cmio.

#include "platform/cmio/buffer_table.hpp"
#include "platform/cmio/extension.hpp"
#include "platform/cmio/protocol.hpp"
#include "platform/cmio/socket.hpp"
#include "platform/oslog/logger.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <thread>

namespace orvane::platform::cmio::detail {

// Limits of one connection and of the server.
inline constexpr std::size_t maxConnections = 32;
inline constexpr std::size_t maxQueuedEnqueues = 8;
inline constexpr std::size_t maxPendingMessages = 64;
inline constexpr std::size_t maxUnreleasedSamples = 3;
inline constexpr std::int32_t sinkQueueCapacity = 8;
// A peer that has not said HELLO by then is closed: silent sockets must not hold the
// slots the camera's real clients need.
inline constexpr std::chrono::milliseconds helloDeadline{2000};

class Framework : public std::enable_shared_from_this<Framework> {
public:
    Framework(std::weak_ptr<ProviderSource> source, std::shared_ptr<dispatch::SerialQueue> clientQueue);
    ~Framework();

    std::optional<Error> addDevice(const std::shared_ptr<ExtensionDevice>& device);
    std::optional<Error> addStream(ExtensionDevice& device, const std::shared_ptr<ExtensionStream>& stream);
    std::vector<std::shared_ptr<ExtensionDevice>> devices() const;

    void start(const ServiceOptions& options);  // throws ServiceError
    void stop();

    void sendSample(const ExtensionStream& stream, const coremedia::SampleBufferRef& buffer, std::uint32_t discontinuity,
                    std::uint64_t hostNs);
    void consume(const ExtensionStream& stream, const ExtensionClient& client, ExtensionStream::ConsumeCompletion completion);
    void scheduledOutput(const ExtensionStream& stream, const ScheduledOutput& output);
    void propertiesChanged(const ExtensionStream& stream, const StreamProperties& properties);

    std::variant<std::shared_ptr<LocalClient>, Error> connectLocal(std::string kind, std::string name,
                                                                    LocalClient::Handlers handlers);
    std::optional<Error> localStart(const ExtensionClient& client, const std::shared_ptr<ExtensionStream>& stream);
    std::optional<Error> localStop(const ExtensionClient& client, const std::shared_ptr<ExtensionStream>& stream);
    std::optional<Error> localSetProperties(const std::shared_ptr<ExtensionStream>& stream, const StreamProperties& p);
    std::variant<StreamProperties, Error> localProperties(const std::shared_ptr<ExtensionStream>& stream,
                                                          const PropertyKeys& keys);
    std::vector<StreamFormat> localFormats(const std::shared_ptr<ExtensionStream>& stream);
    void localDisconnect(const ExtensionClient& client);

    const std::shared_ptr<dispatch::SerialQueue>& clientQueue() const { return clientQueue_; }
    std::shared_ptr<ProviderSource> source() const { return source_.lock(); }
    std::uint64_t generation() const { return generation_; }
    std::filesystem::path socketPath() const;

private:
    struct Parked {
        std::uint64_t clientId = 0;
        ExtensionStream::ConsumeCompletion completion;
    };
    struct Entry {
        coremedia::SampleBufferRef buffer;
        std::uint64_t sequence = 0;
        std::uint32_t discontinuity = 0;
    };
    struct SinkQueue {
        std::uint32_t queueId = 0;
        std::deque<Entry> fifo;
    };
    struct Peer {
        virtual ~Peer() = default;
        std::uint64_t id = 0;
        ExtensionClient handle;               // a bus peer has one from its HELLO on (mutex_)
        std::atomic<bool> accepted{false};    // connectClient said yes
        std::atomic<bool> closed{false};
    };
    struct LocalPeer : Peer {
        LocalClient::Handlers handlers;
    };
    struct Connection : Peer {
        std::unique_ptr<bus::PacketChannel> channel;
        bus::PeerCredentials credentials;
        bool helloSeen = false;  // I/O thread
        std::chrono::steady_clock::time_point acceptedAt;  // I/O thread
        bool writeArmed = false; // I/O thread
        std::array<std::shared_ptr<corevideo::PixelBuffer>, maxAnnouncedBuffers> inbound;  // the peer's buffers
        OutboundBuffers outbound;  // ours, leased by SAMPLEs the peer has not released
        std::uint64_t droppedSamples = 0;
        std::map<ObjectID, SinkQueue> queues;  // by sink stream
    };
    struct StreamState {
        std::shared_ptr<ExtensionStream> stream;
        ObjectID device = 0;
        std::set<std::uint64_t> starters;
        std::deque<Parked> parked;
    };
    // What other threads hand the I/O thread. Sample buffers' release hooks hold it
    // (never the framework), so a buffer may outlive the server.
    struct Inbox {
        std::mutex mutex;
        std::vector<std::function<void()>> tasks;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> releases;  // (connection, index)
        corevideo::UniqueFd wake;
        bool open = true;
        void post(std::function<void()> task);
        void release(std::uint64_t connection, std::uint32_t index);
        void signal();
    };
    using Failures = std::vector<std::pair<ExtensionStream::ConsumeCompletion, Error>>;

    ObjectID newObjectID();  // mutex_ held
    void postClient(std::function<void(Framework&)> job);
    void postIo(std::function<void()> task) { inbox_->post(std::move(task)); }
    static void runFailures(Failures& failures);

    // I/O thread
    void run();
    void acceptAll();
    void readFrom(const std::shared_ptr<Connection>& c);
    void handlePacket(const std::shared_ptr<Connection>& c, bus::ReceivedPacket& received);
    void handleAnnounce(Connection& c, std::uint32_t requestId, const protocol::BufAnnounce& m, corevideo::UniqueFd fd);
    void handleRelease(Connection& c, const protocol::BufRelease& m);
    void handleEnqueue(Connection& c, const protocol::Enqueue& m);
    void closeConnection(std::uint64_t id, const std::string& reason);
    void closeSilent(std::uint64_t id, const std::string& reason);
    // Closes the peers past their HELLO deadline; the wait until the next one is due (-1: none).
    int evictSilentPeers();
    void drainInbox();
    void armWrite(std::uint64_t id, bool on);

    // client queue
    void handleHello(std::uint64_t id, std::uint32_t requestId, const protocol::Hello& hello);
    void handleRequest(std::uint64_t id, std::uint32_t requestId, const protocol::Message& message);
    std::optional<Error> startFor(const std::shared_ptr<Peer>& peer, const std::shared_ptr<ExtensionStream>& stream);
    void stopFor(const std::shared_ptr<Peer>& peer, const std::shared_ptr<ExtensionStream>& stream);
    void forgetPeer(const std::shared_ptr<Peer>& peer);
    std::variant<Bytes, Error> readProperty(ObjectID object, const PropertyAddress& address);
    std::optional<Error> writeProperty(ObjectID object, const PropertyAddress& address, ByteView data);

    // any thread, mutex_ held
    bool send(Connection& c, Bytes packet, bool droppable = false, int fd = -1);
    void failParkedLocked(StreamState& s, std::optional<std::uint64_t> onlyClient, const Error& error, Failures& out);
    std::shared_ptr<Connection> connectionLocked(std::uint64_t id) const;
    StreamState* streamLocked(ObjectID id);
    std::optional<std::uint32_t> announceLocked(Connection& c, const coremedia::SampleBufferRef& buffer);

    const std::weak_ptr<ProviderSource> source_;
    const std::shared_ptr<dispatch::SerialQueue> clientQueue_;
    const std::uint64_t generation_;
    const std::shared_ptr<Inbox> inbox_;
    oslog::Logger log_{"com.vextor82.OrvaneCam", "CameraBus"};

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ExtensionDevice>> devices_;
    std::map<ObjectID, std::weak_ptr<ExtensionDevice>> devicesById_;
    std::map<ObjectID, StreamState> streams_;
    std::set<ObjectID> usedIDs_;
    std::map<std::uint64_t, std::shared_ptr<Peer>> peers_;
    std::uint64_t nextPeerId_ = 2;
    std::uint32_t nextQueueId_ = 1;
    bool started_ = false;
    bool stopped_ = false;
    uid_t allowedUid_ = 0;
    bus::ListenSocket listen_;

    // I/O thread only
    corevideo::UniqueFd epoll_;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::thread io_;
};

}  // namespace orvane::platform::cmio::detail
