// orvane-link: see link_probe.hpp.

#include "tools/orvane-link/link_probe.hpp"
#include "tools/orvane-link/tool_common.hpp"

#include "link/link_trust_store.hpp"
#include "platform/defaults/defaults.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>

using namespace orvane;

int main(int argc, char** argv) {
    tools::ProbeOptions options;
    try {
        options = tools::ProbeOptions::parse(argc, argv);
    } catch (const tools::UsageError& e) {
        fmt::print(stderr, "orvane-link: {}\n{}", e.what(), tools::ProbeOptions::usage());
        return 2;
    }
    if (options.help) {
        fmt::print("{}", tools::ProbeOptions::usage());
        return 0;
    }

    std::shared_ptr<link::LinkTrustStore> trustStore;
    if (options.trustStore) {
        trustStore = std::make_shared<link::UserDefaultsTrustStore>(
            std::make_shared<defaults::JsonFileDefaults>(*options.trustStore));
    }

    tools::MainLoop loop;  // before the link thread starts: it blocks SIGINT and SIGTERM
    tools::LinkHost host;
    const link::LinkIdentity identity;  // fresh for this run
    auto service = host.start(options.classifier.value_or(net::SysfsClassifier{}), identity,
                              link::OrvaneLink::Role::dialer, std::string(tools::LinkProbe::displayName), trustStore,
                              loop.waker());
    fmt::print(stderr, "orvane-link: fingerprint {} (a fresh key for this run, stored nowhere)\n",
               service->fingerprint());
    tools::LinkProbe probe(service, std::move(options), stdout);
    probe.start();
    loop.run([&] { probe.drainEvents(); }, [&](const std::string& line) { probe.handleInput(line); }, STDIN_FILENO);
    host.stop();
    probe.drainEvents();
    return 0;
}
