// Random link events into the controller's event handler: received frames of every
// kind with arbitrary payloads (text, video, camera state, configurations), mixed with
// connection, identity, discovery, decline and approval events and the user's link
// operations. Nothing may crash, leak or grow without bound.
#include "app/core/link_controller.hpp"
#include "tests/app/core/fake_camera_bus.hpp"

#include <QCoreApplication>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

using namespace orvane;

// Accepts everything and completes every reconfiguration at once.
class NullLinkService final : public link::LinkService {
public:
    std::shared_ptr<link::LinkEventStream> events() const override { return events_; }
    const std::string& fingerprint() const override { return fingerprint_; }
    void advertise(std::string) override {}
    void refreshAdvertising() override {}
    void discover(link::LinkPath) override {}
    void setReceiveLivenessEnabled(bool) override {}
    void setDialSelection(link::LinkDialSelection) override {}
    void send(link::LinkFrame) override {}
    void send(link::LinkFrame, link::LinkPeerID) override {}
    void stop() override {}
    void approvePendingPeer(link::LinkPeerID) override {}
    void denyPendingPeer(link::LinkPeerID) override {}
    void setPairingPolicy(link::LinkPairingPolicy, std::string) override {}
    void forgetAllPeers() override {}

private:
    std::shared_ptr<link::LinkEventStream> events_ = std::make_shared<link::LinkEventStream>();
    std::string fingerprint_ = "0000-0000-0000-0000";
};

void runPosted() {
    for (int i = 0; i < 8; ++i) QCoreApplication::sendPostedEvents();
}

app::AppServices services() {
    app::AppServices s;
    s.loadIdentity = [] { return link::LinkIdentity(Bytes(32, 7)); };
    s.makeLink = [](link::LinkIdentity, std::string, std::shared_ptr<link::LinkTrustStore>) {
        app::LinkParts parts;
        parts.service = std::make_shared<NullLinkService>();
        parts.afterPendingOperations = [](std::function<void()> then) { then(); };
        return parts;
    };
    // No decoder sessions: the decoder's own fuzzers cover libavcodec.
    s.hevcSessions = [](const app::HevcFormat&, app::HevcOutputCallback) { return app::HevcSessionCreation{-1, nullptr}; };
    auto bus = std::make_shared<apptest::FakeCameraBus>();
    bus->addDevice(10, "Orvane", {{21, 0}});
    s.cameraBus = bus;
    return s;
}

link::LinkPeerIdentity identity(FuzzedDataProvider& in) {
    const auto key = in.ConsumeBytes<std::uint8_t>(32);
    return link::LinkPeerIdentity{Bytes(key.begin(), key.end()), in.ConsumeRandomLengthString(64)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);

    FuzzedDataProvider in(data, size);
    app::LinkController controller(services());
    controller.start();
    runPosted();
    while (in.remaining_bytes() > 0) {
        const link::LinkPeerID id(in.ConsumeIntegralInRange<std::uint64_t>(1, 3));
        switch (in.ConsumeIntegralInRange(0, 13)) {
        case 0: controller.handleEvent(link::LinkEvent::state(in.ConsumeRandomLengthString(256))); break;
        case 1:
            controller.handleEvent(link::LinkEvent::peerConnected(id, in.ConsumeRandomLengthString(64), "via"));
            break;
        case 2: controller.handleEvent(link::LinkEvent::approvalRequired(id, identity(in))); break;
        case 3: controller.handleEvent(link::LinkEvent::sessionEstablished(id, in.ConsumeRandomLengthString(64))); break;
        case 4: controller.handleEvent(link::LinkEvent::peerDisconnected(id, in.ConsumeRandomLengthString(64))); break;
        case 5: controller.handleEvent(link::LinkEvent::peerIdentified(id, identity(in))); break;
        case 6: {
            std::vector<link::LinkPeerCandidate> candidates;
            for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) candidates.push_back({in.ConsumeRandomLengthString(32)});
            controller.handleEvent(link::LinkEvent::peersDiscovered(std::move(candidates)));
            break;
        }
        case 7: {
            const auto reason = in.ConsumeIntegralInRange<std::uint8_t>(0, 2);
            controller.handleEvent(link::LinkEvent::pairingDeclined(
                {static_cast<link::PairingDecline::Reason>(reason), in.ConsumeRandomLengthString(32)}));
            break;
        }
        case 8: controller.approvePending(); break;
        case 9: controller.denyPending(); break;
        case 10:
            controller.select(in.ConsumeBool() ? app::PeerSelection::anyDevice()
                                               : app::PeerSelection::named(in.ConsumeRandomLengthString(16)));
            break;
        case 11: controller.resetControls(); break;
        default: {
            // A received frame: the kind byte as the wire carries it, then its payload.
            const auto kind = link::linkFrameKind(in.ConsumeIntegral<std::uint8_t>());
            const auto payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
            if (kind) {
                controller.handleEvent(
                    link::LinkEvent::received(id, link::LinkFrame(*kind, Bytes(payload.begin(), payload.end()))));
            }
            break;
        }
        }
        if (controller.lines().size() > app::LinkController::maxLines) __builtin_trap();
        runPosted();
    }
    controller.stop();
    runPosted();
    return 0;
}
