// orvane-link: see link_probe.hpp.

#include "tools/orvane-link/link_probe.hpp"
#include "tools/orvane-link/tool_common.hpp"

#include <fmt/format.h>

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

    tools::MainLoop loop;  // before the link thread starts: it blocks SIGINT and SIGTERM
    tools::LinkHost host;
    const link::LinkIdentity identity;  // fresh for this run
    auto service = host.start(options.classifier.value_or(net::SysfsClassifier{}), identity,
                              link::OrvaneLink::Role::dialer, std::string(tools::LinkProbe::displayName), nullptr,
                              loop.waker());
    fmt::print(stderr, "orvane-link: fingerprint {} (a fresh key for this run, stored nowhere)\n",
               service->fingerprint());
    tools::LinkProbe probe(service, std::move(options), stdout);
    probe.start();
    loop.run([&] { probe.drainEvents(); });
    host.stop();
    probe.drainEvents();
    return 0;
}
