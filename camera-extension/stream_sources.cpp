#include "camera-extension/stream_sources.hpp"

#include "camera-extension/device_source.hpp"

namespace orvane::extension {

StreamSourceBase::StreamSourceBase(std::shared_ptr<cmio::ExtensionDevice> device,
                                   std::weak_ptr<OrvaneCamDeviceSource> deviceSource,
                                   std::shared_ptr<StreamFormatCatalog> catalog)
    : device_(std::move(device)), deviceSource_(std::move(deviceSource)), catalog_(std::move(catalog)) {}

std::vector<cmio::StreamFormat> StreamSourceBase::formats() { return catalog_->formats(); }

cmio::PropertyKeys StreamSourceBase::availableProperties() { return catalog_->availableProperties(); }

std::variant<cmio::StreamProperties, cmio::Error> StreamSourceBase::streamPropertiesForProperties(
    const cmio::PropertyKeys& keys) {
    cmio::StreamProperties properties;
    if (keys.count(cmio::PropertyKey::streamActiveFormatIndex)) properties.activeFormatIndex = catalog_->activeFormatIndex();
    if (keys.count(cmio::PropertyKey::streamFrameDuration)) {
        if (auto format = catalog_->activeFormat()) properties.frameDuration = format->minFrameDuration;
    }
    return properties;
}

std::optional<cmio::Error> StreamSourceBase::setStreamProperties(const cmio::StreamProperties& properties) {
    if (!properties.activeFormatIndex) return std::nullopt;
    try {
        if (auto changed = catalog_->setActiveFormatIndex(*properties.activeFormatIndex)) {
            if (stream_) stream_->notifyPropertiesChanged(*changed);
        }
    } catch (const StreamFormatError& e) {
        return cmio::Error{cmio::status::refused, e.localizedDescription()};
    }
    return std::nullopt;
}

bool OrvaneCamStreamSource::authorizedToStartStream(const cmio::ExtensionClient&) { return true; }

std::optional<cmio::Error> OrvaneCamStreamSource::startStream() {
    if (auto owner = deviceSource_.lock()) owner->startPlaceholderTimer();
    return std::nullopt;
}

std::optional<cmio::Error> OrvaneCamStreamSource::stopStream() {
    if (auto owner = deviceSource_.lock()) owner->stopPlaceholderTimer();
    return std::nullopt;
}

// The client reaches the pump queue before the start that follows it (the same client
// queue, then the pump queue's order), so that start finds it.
bool OrvaneCamSinkStreamSource::authorizedToStartStream(const cmio::ExtensionClient& client) {
    if (auto owner = deviceSource_.lock()) owner->setSinkClient(client);
    return true;
}

std::optional<cmio::Error> OrvaneCamSinkStreamSource::startStream() {
    if (auto owner = deviceSource_.lock()) owner->startSinkRelay();
    return std::nullopt;
}

std::optional<cmio::Error> OrvaneCamSinkStreamSource::stopStream() {
    if (auto owner = deviceSource_.lock()) owner->stopSinkRelay();
    return std::nullopt;
}

}  // namespace orvane::extension
