#pragma once
// Everything the controller is built from: the settings stores, the identity, the link
// service and the media path's seams, the clocks. productionServices() makes the real
// pieces; tests fill the struct with fakes (tests/app/support).

#include "app/core/frame_rotator.hpp"
#include "app/core/hevc_session.hpp"
#include "link/link_crypto.hpp"
#include "link/link_trust_store.hpp"
#include "link/service/link_service.hpp"
#include "platform/cmio/dal.hpp"
#include "platform/defaults/defaults.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/net/interface_classifier.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace orvane::app {

// The link service as the controller drives it.
struct LinkParts {
    std::shared_ptr<link::LinkService> service;
    // Runs `then`, on any thread, once every operation called on the service before
    // this call has been carried out: how a reconfiguration knows it has finished.
    std::function<void(std::function<void()> then)> afterPendingOperations;
};

struct AppServices {
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    using LinkFactory = std::function<LinkParts(link::LinkIdentity identity, std::string displayName,
                                                std::shared_ptr<link::LinkTrustStore> trustStore)>;

    // "link.path", "link.peerSelection", "stream.resolution", "stream.frameRate" and
    // the trust store's keys.
    std::shared_ptr<defaults::Defaults> standardDefaults;
    // "output.rotation". In production the same store as standardDefaults.
    std::shared_ptr<defaults::Defaults> defaults;
    // This end's long-term identity; may throw, and then a fresh key is used for the run.
    std::function<link::LinkIdentity()> loadIdentity;
    // The name the link announces and the hello frame carries.
    std::string displayName = "Mac";
    // The phones the user approved; null links every phone that proves its key.
    std::shared_ptr<link::LinkTrustStore> trustStore;
    // Makes the service in the dialer role.
    LinkFactory makeLink;
    // Empty: FFmpeg sessions.
    HevcSessionFactory hevcSessions;
    // Empty: libyuv's rotation and the standard pools.
    FrameRotator::RotateFn rotate;
    FrameRotator::PoolFactory rotatorPools;
    // Null: the camera bus of the user's session.
    std::shared_ptr<cmio::dal::CameraBus> cameraBus;
    // Monotonic, for the slider throttles.
    std::shared_ptr<dispatch::Clock> clock = dispatch::SteadyClock::shared();
    // For the recording anchor.
    WallClock wallClock = [] { return std::chrono::system_clock::now(); };
};

// The real pieces: the identity from the keychain ("com.vextor82.orvane.link",
// "identity"), OrvaneLink on its own link thread over the real network layer, the
// trust store over the standard defaults, FFmpeg, libyuv, the session's camera bus, and
// JsonFileDefaults at $XDG_CONFIG_HOME/OrvaneCam/defaults.json (for both stores).
AppServices productionServices();

// The production link factory: OrvaneLink on a link thread of its own over the real
// network layer, whose interfaces the classifier sorts (sysfs by default).
AppServices::LinkFactory productionLinkFactory(net::InterfaceClassifier classifier = net::SysfsClassifier{});

}  // namespace orvane::app
