// Proves the two-namespace harness and interface binding once: a listener in the
// phone namespace, a browser and dials in the mac namespace. A dial that requires
// wiredEthernet must leave over usbA and arrive on usbB; one that requires wifi
// over wlA, arriving on wlB. Run as: tests/net/with-netns.sh netns_smoke

#include "platform/net/asio_avahi_net.hpp"

#include <asio/io_context.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

using namespace orvane;
using namespace std::chrono_literals;
using net::InterfaceType;

namespace {

constexpr const char* serviceType = "_orvane._tcp";
constexpr const char* phoneName = "Smoke Phone";

int failures = 0;
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool enter(const std::string& ns, const std::string& bus) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::perror(("setns " + ns).c_str());
        return false;
    }
    ::close(fd);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    return true;
}

net::Parameters parameters(std::optional<InterfaceType> required) {
    net::Parameters p;
    p.requiredInterfaceType = required;
    p.noDelay = true;
    p.enableKeepalive = true;
    p.keepaliveIdle = 5;
    p.keepaliveInterval = 2;
    p.keepaliveCount = 3;
    return p;
}

bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.restart();
        io.run_for(20ms);
    }
    return true;
}

// The phone: advertises, and tells every dialer the name of the interface the
// connection arrived on.
[[noreturn]] void phone() {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    asio::io_context io;
    net::AsioAvahiNet factory(io,
                              net::MapClassifier{{"usbB", InterfaceType::wiredEthernet}, {"wlB", InterfaceType::wifi}});
    std::vector<std::shared_ptr<net::Connection>> peers;
    auto listener = factory.makeListener(parameters(std::nullopt));
    listener->setService(phoneName, serviceType);
    listener->setStateHandler([](net::State s) { std::printf("phone: listener %s\n", net::describe(s).c_str()); });
    listener->setNewConnectionHandler([&peers](std::shared_ptr<net::Connection> c) {
        peers.push_back(c);
        std::weak_ptr<net::Connection> weak = c;
        c->setStateHandler([weak](net::State s) {
            auto c = weak.lock();
            if (!c || s.kind != net::State::Kind::ready) return;
            const auto itfs = c->availableInterfaces();
            const std::string where = itfs.empty() ? "unknown" : itfs.front().name;
            c->send(bytesOf(where), nullptr);
        });
        c->start();
    });
    listener->start();
    io.run();
    std::_Exit(0);
}

}  // namespace

int main() {
    const auto macNs = env("MAC_NS"), phoneNs = env("PHONE_NS"), macBus = env("MAC_BUS"), phoneBus = env("PHONE_BUS");
    if (macNs.empty() || phoneNs.empty() || macBus.empty() || phoneBus.empty()) {
        std::fprintf(stderr,
                     "netns_smoke: run it under tests/net/with-netns.sh (MAC_NS, PHONE_NS, MAC_BUS, PHONE_BUS)\n");
        return 1;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        if (!enter(phoneNs, phoneBus)) std::_Exit(1);
        phone();
    }
    if (!enter(macNs, macBus)) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        return 1;
    }

    {
        asio::io_context io;
        net::AsioAvahiNet factory(
            io, net::MapClassifier{{"usbA", InterfaceType::wiredEthernet}, {"wlA", InterfaceType::wifi}});
        std::vector<net::BrowseResult> results;
        auto browser = factory.makeBrowser(serviceType, parameters(std::nullopt));
        browser->setResultsHandler([&](std::vector<net::BrowseResult> set) { results = std::move(set); });
        browser->start();
        auto interfacesOfPhone = [&] {
            for (auto& r : results)
                if (std::get<net::ServiceEndpoint>(r.endpoint).name == phoneName) return r.interfaces;
            return std::vector<net::Interface>{};
        };
        check(runUntil(
                  io, [&] { return interfacesOfPhone().size() == 2; }, 20s),
              "the browser in mac sees \"Smoke Phone\" over usbA and wlA");
        const auto seen = interfacesOfPhone();
        for (auto& itf : seen) std::printf("     seen on %s\n", net::text(itf).c_str());

        struct Row {
            InterfaceType required;
            std::string macSide, phoneSide;
            bool pinned;  // endpoint bound to the browsed interface, or only the required type
        };
        const Row rows[] = {
            {InterfaceType::wiredEthernet, "usbA", "usbB", true},
            {InterfaceType::wifi, "wlA", "wlB", true},
            {InterfaceType::wiredEthernet, "usbA", "usbB", false},
            {InterfaceType::wifi, "wlA", "wlB", false},
        };
        for (const auto& row : rows) {
            const std::string what = std::string("dial requiring ") + std::string(net::typeName(row.required)) +
                                     (row.pinned ? " (endpoint bound to the browsed interface)" : " (type only)");
            net::ServiceEndpoint to{phoneName, serviceType, "local", std::nullopt};
            if (row.pinned)
                for (auto& itf : seen)
                    if (itf.type == row.required) to.interface = itf;
            auto c = factory.makeConnection(to, parameters(row.required));
            bool ready = false;
            std::string answer;
            c->setStateHandler([&](net::State s) {
                std::printf("     connection %s\n", net::describe(s).c_str());
                if (s.kind == net::State::Kind::ready) ready = true;
            });
            c->receive(1, 65536, [&](std::optional<Bytes> b, bool, std::error_code) {
                if (b) answer.assign(b->begin(), b->end());
            });
            c->start();
            const bool done = runUntil(
                io, [&] { return ready && !answer.empty(); }, 15s);
            const auto itfs = c->availableInterfaces();
            const std::string local = itfs.empty() ? "none" : net::text(itfs.front());
            check(done && local == row.macSide + " (" + std::string(net::typeName(row.required)) + ")" &&
                      answer == row.phoneSide,
                  what + ": left over " + local + ", arrived on " + (answer.empty() ? "nothing" : answer));
            c->setStateHandler(nullptr);
            c->cancel();
        }
        browser->cancel();
        io.restart();
        io.run_for(100ms);
    }

    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    std::printf("%s\n", failures == 0 ? "netns smoke: PASS" : "netns smoke: FAILED");
    return failures == 0 ? 0 : 1;
}
