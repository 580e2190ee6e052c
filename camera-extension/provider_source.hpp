#pragma once
// The extension's one provider source: it makes the provider and the device "Orvane",
// accepts every client and reports the manufacturer.

#include "camera-extension/device_source.hpp"
#include "platform/cmio/extension.hpp"
#include "platform/dispatch/serial_queue.hpp"

#include <memory>

namespace orvane::extension {

class OrvaneCamProviderSource final : public cmio::ProviderSource,
                                      public std::enable_shared_from_this<OrvaneCamProviderSource> {
public:
    // The provider (calling back on clientQueue, or on the framework's own queue when
    // absent), then the device source and its device, added to the provider. Ends the
    // process when the device cannot be added.
    static std::shared_ptr<OrvaneCamProviderSource> make(std::shared_ptr<dispatch::SerialQueue> clientQueue = nullptr);

    std::optional<cmio::Error> connectClient(const cmio::ExtensionClient& client) override;
    void disconnectClient(const cmio::ExtensionClient& client) override;
    cmio::PropertyKeys availableProperties() override;
    std::variant<cmio::ProviderProperties, cmio::Error> providerPropertiesForProperties(const cmio::PropertyKeys& keys) override;
    std::optional<cmio::Error> setProviderProperties(const cmio::ProviderProperties& properties) override;

    const std::shared_ptr<cmio::ExtensionProvider>& provider() const { return provider_; }
    const std::shared_ptr<OrvaneCamDeviceSource>& deviceSource() const { return deviceSource_; }

private:
    OrvaneCamProviderSource() = default;

    std::shared_ptr<cmio::ExtensionProvider> provider_;
    std::shared_ptr<OrvaneCamDeviceSource> deviceSource_;
};

}  // namespace orvane::extension
