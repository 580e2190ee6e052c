// orvane-phone: see phone_tool.hpp.

#include "tools/orvane-phone/phone_tool.hpp"
#include "tools/orvane-link/tool_common.hpp"

#include "link/link_trust_store.hpp"
#include "platform/defaults/defaults.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>

using namespace orvane;

int main(int argc, char** argv) {
    tools::PhoneOptions options;
    try {
        options = tools::PhoneOptions::parse(argc, argv);
    } catch (const tools::UsageError& e) {
        fmt::print(stderr, "orvane-phone: {}\n{}", e.what(), tools::PhoneOptions::usage());
        return 2;
    }
    if (options.help) {
        fmt::print("{}", tools::PhoneOptions::usage());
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
                              link::OrvaneLink::Role::listener, options.name, trustStore, loop.waker());
    fmt::print(stderr, "orvane-phone: fingerprint {} (a fresh key for this run, stored nowhere)\n",
               service->fingerprint());
    tools::PhoneTool phone(service, std::move(options), stdout, stderr);
    phone.start();
    loop.run([&] { phone.drainEvents(); }, [&](const std::string& line) { phone.handleInput(line); }, STDIN_FILENO);
    phone.stopCamera();
    host.stop();
    phone.drainEvents();
    return 0;
}
