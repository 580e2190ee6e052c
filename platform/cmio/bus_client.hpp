#pragma once
// A client of the camera bus: the app's feeder (the sink writer's CameraBus) and camera
// clients that read the source stream (the camera viewer).
//
// Calls are synchronous with a deadline (500 ms) so a hung extension cannot block the
// caller; a missed deadline drops the connection ('time'). When the extension is gone
// every call fails at once with 'stop', copied queues report invalidated, and the
// connection is tried again lazily, at most once per second.
//
// Frames cross without a copy: enqueue announces a pixel buffer's memfd once and then
// names it by index; the buffer stays leased (referenced here) until the extension
// releases it, so its pool does not repaint it while another process reads it.

#include "platform/cmio/dal.hpp"
#include "platform/cmio/protocol.hpp"
#include "platform/cmio/socket.hpp"
#include "platform/coremedia/sample_buffer.hpp"
#include "platform/dispatch/clock.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::platform::cmio::dal {

struct BusClientOptions {
    protocol::PeerRole role = protocol::PeerRole::feeder;
    std::string name = "OrvaneCam";  // shown in the extension's diagnosis
    std::optional<std::filesystem::path> socketPath;  // the user's bus socket when absent
    std::chrono::milliseconds deadline{500};
    std::chrono::milliseconds reconnectInterval{1000};
    std::shared_ptr<dispatch::Clock> clock;  // paces reconnects; the steady clock when absent
};

// A frame of a stream this client started, as it arrived.
struct ReceivedSample {
    ObjectID stream = 0;
    coremedia::SampleBufferRef buffer;  // its last reference releases the frame to the extension
    std::uint32_t discontinuity = 0;
    std::uint64_t hostTimeNs = 0;
    std::optional<std::uint64_t> sequence;
};

class BusClient final : public CameraBus {
public:
    explicit BusClient(BusClientOptions options = {});
    ~BusClient() override;
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t& size) override;
    Status getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t size, std::uint32_t& used,
                           void* data) override;
    Status getPropertyString(ObjectID object, const PropertyAddress& address, std::string& out) override;
    Status streamCopyBufferQueue(ObjectID stream, QueueAlteredProc proc, void* refCon,
                                 std::shared_ptr<coremedia::SimpleQueue>& out) override;
    Status deviceStartStream(ObjectID device, ObjectID stream) override;
    Status deviceStopStream(ObjectID device, ObjectID stream) override;

    // A whole property value (up to a packet's size).
    Status getProperty(ObjectID object, const PropertyAddress& address, Bytes& out);
    // Only a stream's active format index is settable; a refusal's text is lastErrorText().
    Status setPropertyData(ObjectID object, const PropertyAddress& address, ByteView data);
    // The text of the last failed request (empty after a success).
    std::string lastErrorText() const;

    // Handlers run on the bus thread and must not call back into this client.
    void setSampleHandler(std::function<void(const ReceivedSample&)> handler);
    void setScheduledOutputHandler(std::function<void(ObjectID stream, const ScheduledOutput&)> handler);
    void setPropertiesChangedHandler(
        std::function<void(ObjectID object, const std::vector<protocol::PropertyValue>& values)> handler);

    // Connects now (calls connect lazily anyway). 0 when connected.
    Status connect();
    void disconnect();
    bool isConnected() const;
    // The server's launch generation of the current connection; 0 when not connected.
    std::uint64_t generation() const;

private:
    struct Link;
    class Queue;

    Status request(const protocol::Message& message, protocol::Reply& reply);
    Status ensureConnected();  // requestMutex_ held
    Status connectLocked();
    void readLoop(std::shared_ptr<Link> link);
    void handlePacket(const std::shared_ptr<Link>& link, bus::ReceivedPacket& received);
    void handleSample(const std::shared_ptr<Link>& link, const protocol::Sample& sample);
    static void dropLink(const std::shared_ptr<Link>& link, Status why);
    void joinReader();

    const BusClientOptions options_;
    const std::shared_ptr<dispatch::Clock> clock_;
    std::mutex requestMutex_;  // one request at a time
    mutable std::mutex mutex_;
    std::shared_ptr<Link> link_;
    std::thread reader_;
    std::optional<dispatch::Clock::Instant> lastAttempt_;
    std::uint32_t nextRequestId_ = 1;
    std::string lastErrorText_;
    std::function<void(const ReceivedSample&)> sampleHandler_;
    std::function<void(ObjectID, const ScheduledOutput&)> scheduledOutputHandler_;
    std::function<void(ObjectID, const std::vector<protocol::PropertyValue>&)> propertiesHandler_;
};

}  // namespace orvane::platform::cmio::dal
