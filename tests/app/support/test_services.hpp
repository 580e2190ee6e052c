#pragma once
// Services for a controller made of fakes: settings in memory, a fixed identity, the
// FakeLinkService, a camera bus without the "Orvane" device (every sink start fails)
// unless the test adds one, a manual monotonic clock and a fixed wall clock. The real
// decoder and rotator run unless the test puts fakes into the services.

#include "app/core/app_services.hpp"
#include "app/core/fake_camera_bus.hpp"
#include "app/support/fake_link_service.hpp"

#include <QCoreApplication>

#include <chrono>
#include <memory>

namespace orvane::apptest {

struct TestServices {
    std::shared_ptr<defaults::MemoryDefaults> defaults = std::make_shared<defaults::MemoryDefaults>();
    std::shared_ptr<FakeLinkService> link = std::make_shared<FakeLinkService>();
    std::shared_ptr<FakeCameraBus> cameraBus = std::make_shared<FakeCameraBus>();
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    std::chrono::system_clock::time_point wallTime{std::chrono::hours(24 * 365 * 50)};
    link::LinkIdentity identity;
    // Put into the services as they are (empty: the real FFmpeg sessions; null: no trust store).
    app::HevcSessionFactory hevcSessions;
    std::shared_ptr<link::LinkTrustStore> trustStore;
    // The identity loader throws, as a locked keychain does.
    bool identityFails = false;
    // What makeLink was given.
    std::shared_ptr<link::LinkTrustStore> trustStoreGiven;
    std::string displayNameGiven;

    // The services over these parts; they refer back to this object, which must outlive
    // the controller made from them.
    app::AppServices services();
};

// The QCoreApplication every controller test needs, made on first use.
QCoreApplication& testApplication();
// Runs the UI thread's queued tasks (and those they queue) until none is left.
void runUiTasks();

}  // namespace orvane::apptest
