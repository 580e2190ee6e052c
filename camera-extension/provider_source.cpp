#include "camera-extension/provider_source.hpp"

namespace orvane::extension {

std::shared_ptr<OrvaneCamProviderSource> OrvaneCamProviderSource::make(std::shared_ptr<dispatch::SerialQueue> clientQueue) {
    // The object first, so that the provider can hold it (weakly) as its source.
    std::shared_ptr<OrvaneCamProviderSource> self(new OrvaneCamProviderSource());
    self->provider_ = cmio::ExtensionProvider::make(self->weak_from_this(), std::move(clientQueue));
    self->deviceSource_ = OrvaneCamDeviceSource::make("Orvane");
    if (auto error = self->provider_->addDevice(self->deviceSource_->device()))
        cmio::fatalError("OrvaneCam: failed to add the virtual-camera device: " + error->localizedDescription());
    return self;
}

std::optional<cmio::Error> OrvaneCamProviderSource::connectClient(const cmio::ExtensionClient&) { return std::nullopt; }

void OrvaneCamProviderSource::disconnectClient(const cmio::ExtensionClient&) {}

cmio::PropertyKeys OrvaneCamProviderSource::availableProperties() { return {cmio::PropertyKey::providerManufacturer}; }

std::variant<cmio::ProviderProperties, cmio::Error> OrvaneCamProviderSource::providerPropertiesForProperties(
    const cmio::PropertyKeys& keys) {
    cmio::ProviderProperties properties;
    if (keys.count(cmio::PropertyKey::providerManufacturer)) properties.manufacturer = "Orvane";
    return properties;
}

std::optional<cmio::Error> OrvaneCamProviderSource::setProviderProperties(const cmio::ProviderProperties&) {
    return std::nullopt;
}

}  // namespace orvane::extension
