#include "platform/cmio/extension.hpp"
#include "platform/cmio/framework.hpp"
#include "platform/oslog/logger.hpp"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace orvane::platform::cmio {

// ---- device ------------------------------------------------------------------------------

ExtensionDevice::ExtensionDevice(std::string name, Uuid id, std::optional<std::string> legacyID,
                                 std::weak_ptr<DeviceSource> source)
    : name_(std::move(name)), deviceID_(id), legacyID_(std::move(legacyID)), source_(std::move(source)) {}

std::shared_ptr<ExtensionDevice> ExtensionDevice::make(std::string localizedName, Uuid deviceID,
                                                       std::optional<std::string> legacyDeviceID,
                                                       std::weak_ptr<DeviceSource> source) {
    return std::shared_ptr<ExtensionDevice>(
        new ExtensionDevice(std::move(localizedName), deviceID, std::move(legacyDeviceID), std::move(source)));
}

std::optional<Error> ExtensionDevice::addStream(const std::shared_ptr<ExtensionStream>& stream) {
    if (!stream) return Error{status::refused, "no stream"};
    std::shared_ptr<detail::Framework> framework;
    {
        std::lock_guard lock(mutex_);
        framework = framework_.lock();
        if (!framework) {
            std::lock_guard streamLock(stream->mutex_);
            if (!stream->device_.expired()) return Error{status::refused, "the stream is already on a device"};
            stream->device_ = weak_from_this();
            streams_.push_back(stream);
            return std::nullopt;
        }
    }
    return framework->addStream(*this, stream);
}

std::vector<std::shared_ptr<ExtensionStream>> ExtensionDevice::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

ObjectID ExtensionDevice::objectID() const {
    std::lock_guard lock(mutex_);
    return objectID_;
}

// ---- stream ------------------------------------------------------------------------------

ExtensionStream::ExtensionStream(std::string name, Uuid id, StreamDirection direction, ClockType clockType,
                                 std::weak_ptr<StreamSource> source)
    : name_(std::move(name)), streamID_(id), direction_(direction), clockType_(clockType), source_(std::move(source)) {}

std::shared_ptr<ExtensionStream> ExtensionStream::make(std::string localizedName, Uuid streamID,
                                                       StreamDirection direction, ClockType clockType,
                                                       std::weak_ptr<StreamSource> source) {
    return std::shared_ptr<ExtensionStream>(
        new ExtensionStream(std::move(localizedName), streamID, direction, clockType, std::move(source)));
}

ObjectID ExtensionStream::objectID() const {
    std::lock_guard lock(mutex_);
    return objectID_;
}

std::shared_ptr<detail::Framework> ExtensionStream::framework() const {
    std::lock_guard lock(mutex_);
    return framework_.lock();
}

void ExtensionStream::sendSampleBuffer(const coremedia::SampleBufferRef& buffer, std::uint32_t discontinuity,
                                       std::uint64_t hostTimeInNanoseconds) {
    if (auto f = framework()) f->sendSample(*this, buffer, discontinuity, hostTimeInNanoseconds);
}

void ExtensionStream::consumeSampleBuffer(const ExtensionClient& client, ConsumeCompletion completion) {
    if (!completion) return;
    if (auto f = framework()) f->consume(*this, client, std::move(completion));
    else completion(nullptr, 0, 0, false, Error{status::stopped, "the stream is not published"});
}

void ExtensionStream::notifyScheduledOutputChanged(const ScheduledOutput& output) {
    if (auto f = framework()) f->scheduledOutput(*this, output);
}

void ExtensionStream::notifyPropertiesChanged(const StreamProperties& properties) {
    if (auto f = framework()) f->propertiesChanged(*this, properties);
}

// ---- local client ------------------------------------------------------------------------

LocalClient::LocalClient(std::weak_ptr<detail::Framework> framework, ExtensionClient client)
    : framework_(std::move(framework)), client_(std::move(client)) {}

LocalClient::~LocalClient() { disconnect(); }

namespace {
Error gone() { return Error{status::stopped, "the camera extension is shutting down"}; }
}  // namespace

std::optional<Error> LocalClient::startStream(const std::shared_ptr<ExtensionStream>& stream) {
    auto f = framework_.lock();
    return f ? f->localStart(client_, stream) : gone();
}

std::optional<Error> LocalClient::stopStream(const std::shared_ptr<ExtensionStream>& stream) {
    auto f = framework_.lock();
    return f ? f->localStop(client_, stream) : gone();
}

std::optional<Error> LocalClient::setStreamProperties(const std::shared_ptr<ExtensionStream>& stream,
                                                      const StreamProperties& properties) {
    auto f = framework_.lock();
    return f ? f->localSetProperties(stream, properties) : gone();
}

std::variant<StreamProperties, Error> LocalClient::streamProperties(const std::shared_ptr<ExtensionStream>& stream,
                                                                    const PropertyKeys& keys) {
    auto f = framework_.lock();
    if (!f) return gone();
    return f->localProperties(stream, keys);
}

std::vector<StreamFormat> LocalClient::formats(const std::shared_ptr<ExtensionStream>& stream) {
    auto f = framework_.lock();
    return f ? f->localFormats(stream) : std::vector<StreamFormat>{};
}

void LocalClient::disconnect() {
    if (auto f = framework_.lock()) f->localDisconnect(client_);
}

// ---- provider ----------------------------------------------------------------------------

std::shared_ptr<ExtensionProvider> ExtensionProvider::make(std::weak_ptr<ProviderSource> source,
                                                           std::shared_ptr<dispatch::SerialQueue> clientQueue) {
    std::shared_ptr<ExtensionProvider> provider(new ExtensionProvider());
    provider->framework_ = std::make_shared<detail::Framework>(std::move(source), std::move(clientQueue));
    return provider;
}

ExtensionProvider::~ExtensionProvider() { stopService(); }

void ExtensionProvider::startService(const std::shared_ptr<ExtensionProvider>& provider) {
    startService(provider, ServiceOptions{});
}

void ExtensionProvider::startService(const std::shared_ptr<ExtensionProvider>& provider, const ServiceOptions& options) {
    provider->framework_->start(options);
    std::vector<std::shared_ptr<Publisher>> publishers;
    {
        std::lock_guard lock(provider->publishersMutex_);
        provider->publishersStarted_ = true;
        publishers = provider->publishers_;
    }
    for (auto& p : publishers) p->start(provider);
    bus::notifyReady();
}

void ExtensionProvider::stopService() {
    std::vector<std::shared_ptr<Publisher>> publishers;
    {
        std::lock_guard lock(publishersMutex_);
        if (publishersStarted_) publishers = publishers_;
        publishersStarted_ = false;
    }
    for (auto it = publishers.rbegin(); it != publishers.rend(); ++it) (*it)->stop();
    framework_->stop();
}

std::optional<Error> ExtensionProvider::addDevice(const std::shared_ptr<ExtensionDevice>& device) {
    return framework_->addDevice(device);
}

std::vector<std::shared_ptr<ExtensionDevice>> ExtensionProvider::devices() const { return framework_->devices(); }

void ExtensionProvider::addPublisher(std::shared_ptr<Publisher> publisher) {
    if (!publisher) return;
    bool startNow;
    {
        std::lock_guard lock(publishersMutex_);
        publishers_.push_back(publisher);
        startNow = publishersStarted_;
    }
    if (startNow) publisher->start(shared_from_this());
}

std::variant<std::shared_ptr<LocalClient>, Error> ExtensionProvider::connectLocalClient(std::string kind,
                                                                                       std::string name,
                                                                                       LocalClient::Handlers handlers) {
    return framework_->connectLocal(std::move(kind), std::move(name), std::move(handlers));
}

std::shared_ptr<ProviderSource> ExtensionProvider::source() const { return framework_->source(); }
const std::shared_ptr<dispatch::SerialQueue>& ExtensionProvider::clientQueue() const { return framework_->clientQueue(); }
std::uint64_t ExtensionProvider::generation() const { return framework_->generation(); }
std::filesystem::path ExtensionProvider::socketPath() const { return framework_->socketPath(); }

void runLoopRun() {
    for (;;) ::pause();
}

void fatalError(const std::string& text) {
    oslog::Logger("com.vextor82.OrvaneCam", "Extension").error("{}", text);
    std::fprintf(stderr, "Fatal error: %s\n", text.c_str());
    std::abort();
}

}  // namespace orvane::platform::cmio
