#pragma once
// The sources of the virtual camera's two streams: "Orvane.Video", which camera clients
// read, and "Orvane.Video.Sink", which the app writes. They answer format and property
// requests from their own catalogue and turn start and stop into work for the device
// source; the twins differ only in what authorisation, start and stop do.

#include "camera-extension/stream_format_catalog.hpp"
#include "platform/cmio/extension.hpp"

#include <memory>

namespace orvane::extension {

class OrvaneCamDeviceSource;

class StreamSourceBase : public cmio::StreamSource {
public:
    StreamSourceBase(std::shared_ptr<cmio::ExtensionDevice> device, std::weak_ptr<OrvaneCamDeviceSource> deviceSource,
                     std::shared_ptr<StreamFormatCatalog> catalog);

    std::vector<cmio::StreamFormat> formats() override;
    cmio::PropertyKeys availableProperties() override;
    std::variant<cmio::StreamProperties, cmio::Error> streamPropertiesForProperties(const cmio::PropertyKeys& keys) override;
    // Only an active format index is taken; a refused one is reported with the catalogue's
    // error and changes nothing; a new one is announced to the stream's clients.
    std::optional<cmio::Error> setStreamProperties(const cmio::StreamProperties& properties) override;

    // Set by the device source right after it made the stream.
    void setStream(std::shared_ptr<cmio::ExtensionStream> stream) { stream_ = std::move(stream); }
    const std::shared_ptr<cmio::ExtensionStream>& stream() const { return stream_; }
    const std::shared_ptr<cmio::ExtensionDevice>& device() const { return device_; }
    const std::shared_ptr<StreamFormatCatalog>& catalog() const { return catalog_; }

protected:
    std::shared_ptr<cmio::ExtensionStream> stream_;
    const std::shared_ptr<cmio::ExtensionDevice> device_;
    const std::weak_ptr<OrvaneCamDeviceSource> deviceSource_;
    const std::shared_ptr<StreamFormatCatalog> catalog_;
};

// The source stream: every client may start it; start and stop drive the placeholder.
class OrvaneCamStreamSource final : public StreamSourceBase {
public:
    using StreamSourceBase::StreamSourceBase;
    bool authorizedToStartStream(const cmio::ExtensionClient& client) override;
    std::optional<cmio::Error> startStream() override;
    std::optional<cmio::Error> stopStream() override;
};

// The sink stream: every client may start it and the last one authorised is the one
// relayed; start and stop drive the relay.
class OrvaneCamSinkStreamSource final : public StreamSourceBase {
public:
    using StreamSourceBase::StreamSourceBase;
    bool authorizedToStartStream(const cmio::ExtensionClient& client) override;
    std::optional<cmio::Error> startStream() override;
    std::optional<cmio::Error> stopStream() override;
};

}  // namespace orvane::extension
