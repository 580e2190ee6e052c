#pragma once
// The camera-extension API: the extension publishes a provider with devices and
// streams, and the framework calls the extension's source objects back. Clients reach
// it over the camera bus (another process: the app's feeder, camera viewers) or in
// process (the PipeWire publisher).
//
// Threads: every source call runs on the provider's client queue, in arrival order.
// The bus has its own I/O thread; consume completions run there. sendSampleBuffer and
// the notifications may be called from any thread and never block.
//
// Framework objects hold their sources weakly; the extension keeps its sources alive.

#include "platform/cmio/properties.hpp"
#include "platform/cmio/uuid.hpp"
#include "platform/coremedia/sample_buffer.hpp"
#include "platform/dispatch/serial_queue.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::platform::cmio {

namespace detail {
class Framework;
}

// One client of the extension, opaque to the extension's sources.
struct ClientHandle {
    std::uint64_t id = 0;  // unique within this launch
    pid_t pid = 0;
    std::string kind;      // "feeder", "camera" (bus peers) or what an in-process client names itself
    std::string name;      // the client's own diagnosis name
};
using ExtensionClient = std::shared_ptr<const ClientHandle>;

class ProviderSource {
public:
    virtual ~ProviderSource() = default;
    virtual std::optional<Error> connectClient(const ExtensionClient& client) = 0;
    virtual void disconnectClient(const ExtensionClient& client) = 0;
    virtual PropertyKeys availableProperties() = 0;
    virtual std::variant<ProviderProperties, Error> providerPropertiesForProperties(const PropertyKeys& keys) = 0;
    virtual std::optional<Error> setProviderProperties(const ProviderProperties& properties) = 0;
};

class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    virtual PropertyKeys availableProperties() = 0;
    virtual std::variant<DeviceProperties, Error> devicePropertiesForProperties(const PropertyKeys& keys) = 0;
    virtual std::optional<Error> setDeviceProperties(const DeviceProperties& properties) = 0;
};

class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual std::vector<StreamFormat> formats() = 0;
    virtual PropertyKeys availableProperties() = 0;
    virtual std::variant<StreamProperties, Error> streamPropertiesForProperties(const PropertyKeys& keys) = 0;
    virtual std::optional<Error> setStreamProperties(const StreamProperties& properties) = 0;
    virtual bool authorizedToStartStream(const ExtensionClient& client) = 0;
    virtual std::optional<Error> startStream() = 0;
    virtual std::optional<Error> stopStream() = 0;
};

class ExtensionStream;

class ExtensionDevice : public std::enable_shared_from_this<ExtensionDevice> {
public:
    static std::shared_ptr<ExtensionDevice> make(std::string localizedName, Uuid deviceID,
                                                 std::optional<std::string> legacyDeviceID,
                                                 std::weak_ptr<DeviceSource> source);

    // Errors: the stream is already on a device, or the service has started.
    std::optional<Error> addStream(const std::shared_ptr<ExtensionStream>& stream);

    const std::string& localizedName() const { return name_; }
    const Uuid& deviceID() const { return deviceID_; }
    const std::optional<std::string>& legacyDeviceID() const { return legacyID_; }
    std::shared_ptr<DeviceSource> source() const { return source_.lock(); }
    std::vector<std::shared_ptr<ExtensionStream>> streams() const;
    // The id clients see; 0 until the device is added to a provider.
    ObjectID objectID() const;

private:
    friend class detail::Framework;
    ExtensionDevice(std::string name, Uuid id, std::optional<std::string> legacyID, std::weak_ptr<DeviceSource> source);

    const std::string name_;
    const Uuid deviceID_;
    const std::optional<std::string> legacyID_;
    const std::weak_ptr<DeviceSource> source_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ExtensionStream>> streams_;
    std::weak_ptr<detail::Framework> framework_;
    ObjectID objectID_ = 0;
};

class ExtensionStream : public std::enable_shared_from_this<ExtensionStream> {
public:
    using ConsumeCompletion = std::function<void(coremedia::SampleBufferRef buffer, std::uint64_t sequenceNumber,
                                                 std::uint32_t discontinuity, bool hasMore, std::optional<Error> error)>;

    static std::shared_ptr<ExtensionStream> make(std::string localizedName, Uuid streamID, StreamDirection direction,
                                                 ClockType clockType, std::weak_ptr<StreamSource> source);

    // Hands the very sample buffer to every client that started this stream. Any thread;
    // never blocks: a client that is behind skips the frame.
    void sendSampleBuffer(const coremedia::SampleBufferRef& buffer, std::uint32_t discontinuity,
                          std::uint64_t hostTimeInNanoseconds);

    // The next buffer the client enqueued into this (sink) stream. Completes on the bus
    // thread: at once when one waits (hasMore: more wait behind it), else when the client
    // enqueues the next one. Fails with 'stop' when the client is gone, has no queue, or
    // the stream is not started (and later, when the stream stops or the client stops it).
    void consumeSampleBuffer(const ExtensionClient& client, ConsumeCompletion completion);

    // Tells every client that started this stream that a buffer went out.
    void notifyScheduledOutputChanged(const ScheduledOutput& output);
    // Tells every client the fields that are set.
    void notifyPropertiesChanged(const StreamProperties& properties);

    const std::string& localizedName() const { return name_; }
    const Uuid& streamID() const { return streamID_; }
    StreamDirection direction() const { return direction_; }
    ClockType clockType() const { return clockType_; }
    std::shared_ptr<StreamSource> source() const { return source_.lock(); }
    ObjectID objectID() const;  // 0 until its device is added to a provider

private:
    friend class detail::Framework;
    friend class ExtensionDevice;
    ExtensionStream(std::string name, Uuid id, StreamDirection direction, ClockType clockType,
                    std::weak_ptr<StreamSource> source);
    std::shared_ptr<detail::Framework> framework() const;

    const std::string name_;
    const Uuid streamID_;
    const StreamDirection direction_;
    const ClockType clockType_;
    const std::weak_ptr<StreamSource> source_;
    mutable std::mutex mutex_;
    std::weak_ptr<ExtensionDevice> device_;
    std::weak_ptr<detail::Framework> framework_;
    ObjectID objectID_ = 0;
};

// A client inside the extension process (the PipeWire publisher). Its calls run on the
// client queue like a bus client's and wait for the answer.
class LocalClient {
public:
    struct Handlers {
        // Each buffer of a stream this client started, on the sender's thread: must not block.
        std::function<void(const std::shared_ptr<ExtensionStream>& stream, const coremedia::SampleBufferRef& buffer,
                           std::uint32_t discontinuity, std::uint64_t hostTimeInNanoseconds)>
            sample;
        std::function<void(const std::shared_ptr<ExtensionStream>& stream, const StreamProperties& changed)>
            propertiesChanged;
    };

    ~LocalClient();  // disconnects
    LocalClient(const LocalClient&) = delete;
    LocalClient& operator=(const LocalClient&) = delete;

    const ExtensionClient& client() const { return client_; }
    // authorizedToStartStream, then startStream when this is the stream's first client.
    std::optional<Error> startStream(const std::shared_ptr<ExtensionStream>& stream);
    // stopStream when this was the stream's last client.
    std::optional<Error> stopStream(const std::shared_ptr<ExtensionStream>& stream);
    std::optional<Error> setStreamProperties(const std::shared_ptr<ExtensionStream>& stream,
                                             const StreamProperties& properties);
    std::variant<StreamProperties, Error> streamProperties(const std::shared_ptr<ExtensionStream>& stream,
                                                           const PropertyKeys& keys);
    std::vector<StreamFormat> formats(const std::shared_ptr<ExtensionStream>& stream);
    // Stops every stream it started and tells the provider source; later calls fail with 'stop'.
    void disconnect();

private:
    friend class detail::Framework;
    LocalClient(std::weak_ptr<detail::Framework> framework, ExtensionClient client);

    std::weak_ptr<detail::Framework> framework_;
    ExtensionClient client_;
};

class ExtensionProvider;

// Something started with the service that publishes the provider's streams elsewhere.
class Publisher {
public:
    virtual ~Publisher() = default;
    virtual void start(const std::shared_ptr<ExtensionProvider>& provider) = 0;
    virtual void stop() = 0;
};

struct ServiceOptions {
    // Bind this path instead of taking systemd's socket or the user's bus path.
    std::optional<std::filesystem::path> socketPath;
    // The only uid let in; our own uid when absent.
    std::optional<uid_t> allowedUid;
};

// The service could not start (socket taken, directory not ours, …).
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ExtensionProvider : public std::enable_shared_from_this<ExtensionProvider> {
public:
    // clientQueue: where source calls run; a queue of the framework's own when absent.
    static std::shared_ptr<ExtensionProvider> make(std::weak_ptr<ProviderSource> source,
                                                   std::shared_ptr<dispatch::SerialQueue> clientQueue = nullptr);
    ~ExtensionProvider();

    // Takes systemd's activation socket (else binds the user's bus socket), starts the
    // bus I/O thread and the publishers, tells systemd it is ready, and returns.
    // Throws ServiceError when the socket cannot be had.
    static void startService(const std::shared_ptr<ExtensionProvider>& provider);
    static void startService(const std::shared_ptr<ExtensionProvider>& provider, const ServiceOptions& options);
    // Stops the publishers and the bus; every client is disconnected. Also done on destruction.
    void stopService();

    // Errors: the device is already added, or the service has started.
    std::optional<Error> addDevice(const std::shared_ptr<ExtensionDevice>& device);
    std::vector<std::shared_ptr<ExtensionDevice>> devices() const;
    // Started with the service (in order) and stopped with it (in reverse order).
    void addPublisher(std::shared_ptr<Publisher> publisher);
    // An in-process client; connectClient runs first (its error is returned).
    std::variant<std::shared_ptr<LocalClient>, Error> connectLocalClient(std::string kind, std::string name,
                                                                          LocalClient::Handlers handlers);

    std::shared_ptr<ProviderSource> source() const;
    const std::shared_ptr<dispatch::SerialQueue>& clientQueue() const;
    // Random per launch; clients see it in HELLO_OK and tell a relaunch by it.
    std::uint64_t generation() const;
    // The socket the service listens on (empty before start or for an unnamed socket).
    std::filesystem::path socketPath() const;

private:
    ExtensionProvider() = default;
    std::shared_ptr<detail::Framework> framework_;
    mutable std::mutex publishersMutex_;
    std::vector<std::shared_ptr<Publisher>> publishers_;
    bool publishersStarted_ = false;
};

// Parks the calling thread for good (the extension's main thread after startService).
[[noreturn]] void runLoopRun();

// Ends the process: text goes to the system log at error level (subsystem
// "com.vextor82.OrvaneCam", category "Extension") and to stderr as "Fatal error: <text>",
// then abort().
[[noreturn]] void fatalError(const std::string& text);

}  // namespace orvane::platform::cmio
