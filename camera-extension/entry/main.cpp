// orvanecam-extension: the camera extension process. Started by the user's service
// manager (socket-activated on the camera bus) or by hand; it publishes the virtual
// camera "Orvane" on the camera bus and to the system's camera clients, then parks.
// It takes no arguments and reads no environment of its own (the platform layer reads
// the runtime directory and systemd's activation variables).

#include "camera-extension/provider_source.hpp"
#include "platform/cmio/extension.hpp"
#include "platform/oslog/logger.hpp"

#if ORVANE_HAVE_PIPEWIRE_PUBLISHER
#include "platform/pipewire/pipewire_publisher.hpp"
#endif

namespace {

using orvane::extension::OrvaneCamProviderSource;

// ---- publishers: the one place where they are attached ------------------------------------
// The PipeWire publisher shows the source stream to the system's camera clients. It is
// built only when libpipewire is found; without it the camera bus alone serves. Its
// failures (no PipeWire running) are its own to log and retry: they never stop the
// extension.
void attachPublishers([[maybe_unused]] const std::shared_ptr<orvane::cmio::ExtensionProvider>& provider) {
#if ORVANE_HAVE_PIPEWIRE_PUBLISHER
    orvane::pipewire::PipeWirePublisher::attach(*provider);
#endif
}

}  // namespace

int main() {
    static const std::shared_ptr<OrvaneCamProviderSource> providerSource = OrvaneCamProviderSource::make();
    attachPublishers(providerSource->provider());
    try {
        orvane::cmio::ExtensionProvider::startService(providerSource->provider());
    } catch (const orvane::cmio::ServiceError& e) {
        // Another instance serves, or the runtime directory is not ours: nothing to do here.
        orvane::oslog::Logger("com.vextor82.OrvaneCam", "Extension")
            .error("OrvaneCam: cannot serve the camera bus: {}", e.what());
        return 1;
    }
    orvane::cmio::runLoopRun();
}
