/*
 * Builds a controller's services from the fakes held in TestServices, and drains the UI thread's
 * queue without waiting for time to pass. Several lambdas capture the TestServices object itself,
 * so a change to identityFails or wallTime made after services() shows at the next call. The drain
 * relies on a count of Qt's event deliveries, which testApplication() hooks up once for the
 * process.
 */
#include "app/support/test_services.hpp"

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace orvane::apptest {

app::AppServices TestServices::services() {
    app::AppServices s;
    s.standardDefaults = defaults;
    s.defaults = defaults;
    s.loadIdentity = [this]() -> link::LinkIdentity {
        if (identityFails) throw std::runtime_error("keychain locked");
        return identity;
    };
    s.displayName = "Mac";
    s.makeLink = [this](link::LinkIdentity, std::string displayName, std::shared_ptr<link::LinkTrustStore> store) {
        displayNameGiven = std::move(displayName);
        trustStoreGiven = std::move(store);
        app::LinkParts parts;
        parts.service = link;
        // Holds the fake through its own shared pointer, so this callback doesn't depend on the
        // TestServices object.
        parts.afterPendingOperations = [service = link](std::function<void()> then) {
            service->afterPendingOperations(std::move(then));
        };
        return parts;
    };
    s.cameraBus = cameraBus;
    s.hevcSessions = hevcSessions;
    s.trustStore = trustStore;
    s.clock = clock;
    s.wallClock = [this] { return wallTime; };
    return s;
}

namespace {

std::atomic<std::uint64_t> delivered{0};

// Counts every event Qt delivers, so runUiTasks() knows when a round delivered nothing.
bool countDelivery(void**) {
    // False lets Qt go on and deliver the event; true would swallow it.
    delivered.fetch_add(1);
    return false;
}

}  // namespace

QCoreApplication& testApplication() {
    static int argc = 1;
    static char name[] = "orvane-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                 : new QCoreApplication(argc, argv);
    static const bool counting = QInternal::registerCallback(QInternal::EventNotifyCallback, countDelivery);
    (void)counting;
    return *app;
}

void runUiTasks() {
    testApplication();
    // Tasks posted while a round runs wait for the next round.
    for (;;) {
        // An unchanged count marks an empty round. A task that queues a second one takes three
        // rounds: one for each task and one that finds nothing. A task that kept queuing itself
        // would never let this return.
        const auto before = delivered.load();
        QCoreApplication::sendPostedEvents();
        if (delivered.load() == before) return;
    }
}

}  // namespace orvane::apptest
