#include "app/core/app_services.hpp"

#include "app/core/host_name.hpp"
#include "link/link_identity_store.hpp"
#include "link/service/orvane_link.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/net/asio_avahi_net.hpp"

namespace orvane::app {

namespace {

// The service and its link thread. The service is deleted by a job on that thread,
// which must run before the thread goes, so the holder waits for it.
struct ProductionLink {
    std::unique_ptr<dispatch::SerialQueue> runtime;
    std::shared_ptr<link::OrvaneLink> service;

    ~ProductionLink() {
        service.reset();
        runtime->sync([] {});
    }
};

LinkParts makeProductionLink(const net::InterfaceClassifier& classifier, link::LinkIdentity identity,
                             std::string displayName, std::shared_ptr<link::LinkTrustStore> trustStore) {
    auto holder = std::make_shared<ProductionLink>();
    holder->runtime = std::make_unique<dispatch::SerialQueue>(std::string(link::OrvaneLink::queueLabel),
                                                              dispatch::QoS::userInitiated);
    auto& runtime = *holder->runtime;
    std::shared_ptr<net::Factory> factory;
    runtime.sync([&] { factory = std::make_shared<net::AsioAvahiNet>(runtime.context(), classifier); });
    holder->service = link::OrvaneLink::create(runtime, std::move(factory), std::move(identity),
                                               link::OrvaneLink::Role::dialer, std::move(displayName),
                                               std::move(trustStore));
    LinkParts parts;
    parts.service = std::shared_ptr<link::LinkService>(holder, holder->service.get());
    // Every operation of the service is one job on the link thread, so a job posted
    // after them runs after them. The controller holds the service while it asks.
    dispatch::SerialQueue* queue = holder->runtime.get();
    parts.afterPendingOperations = [queue](std::function<void()> then) { queue->post(std::move(then)); };
    return parts;
}

}  // namespace

AppServices::LinkFactory productionLinkFactory(net::InterfaceClassifier classifier) {
    return [classifier = std::move(classifier)](link::LinkIdentity identity, std::string displayName,
                                                std::shared_ptr<link::LinkTrustStore> trustStore) {
        return makeProductionLink(classifier, std::move(identity), std::move(displayName), std::move(trustStore));
    };
}

AppServices productionServices() {
    AppServices services;
    auto defaults = std::make_shared<defaults::JsonFileDefaults>();
    services.standardDefaults = defaults;
    services.defaults = defaults;
    services.loadIdentity = [] {
        return link::LinkIdentityStore("com.vextor82.orvane.link", "identity").loadOrCreate();
    };
    services.displayName = localizedHostName();
    services.trustStore = std::make_shared<link::UserDefaultsTrustStore>(defaults);
    services.makeLink = productionLinkFactory();
    return services;
}

}  // namespace orvane::app
