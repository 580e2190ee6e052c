#include "link/reconnection_machine.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::link {
namespace {

using Machine = ReconnectionMachine<std::string>;

std::string describe(const Machine::State& state) {
    if (auto* d = std::get_if<Machine::Dialing>(&state)) return "dialing(" + d->peer + ")";
    if (auto* c = std::get_if<Machine::Connected>(&state)) return "connected(" + c->peer + ")";
    return "idle";
}

std::string describe(const Machine::Action& action) {
    if (auto* d = std::get_if<Machine::Dial>(&action)) return "dial(" + d->peer + ")";
    if (std::holds_alternative<Machine::Rediscover>(action)) return "rediscover";
    return "none";
}

// The events a test writes as text: "discovered(A)", "established", "dropped".
Machine::Event event(const std::string& text) {
    if (text == "established") return Machine::Established{};
    if (text == "dropped") return Machine::Dropped{};
    return Machine::Discovered{text.substr(11, text.size() - 12)};
}

// A machine in the named state, reached through events only.
Machine machineIn(const std::string& state) {
    Machine m;
    if (state == "idle") return m;
    const bool connected = state.starts_with("connected(");
    const auto open = state.find('(');
    m.handle(Machine::Discovered{state.substr(open + 1, state.size() - open - 2)});
    if (connected) m.handle(Machine::Established{});
    return m;
}

TEST(ReconnectionMachine, StartsIdle) {
    EXPECT_EQ(Machine{}.state(), Machine::State{Machine::Idle{}});
}

TEST(ReconnectionMachine, EveryStateAndEvent) {
    struct Case { std::string from, event, to, action; };
    const Case cases[] = {
        {"idle", "discovered(A)", "dialing(A)", "dial(A)"},
        {"idle", "established", "idle", "none"},
        {"idle", "dropped", "idle", "none"},
        {"dialing(A)", "discovered(A)", "dialing(A)", "none"},
        {"dialing(A)", "discovered(B)", "dialing(B)", "dial(B)"},
        {"dialing(A)", "established", "connected(A)", "none"},
        {"dialing(A)", "dropped", "idle", "rediscover"},
        {"connected(A)", "discovered(A)", "connected(A)", "none"},
        {"connected(A)", "discovered(B)", "dialing(B)", "dial(B)"},
        {"connected(A)", "established", "connected(A)", "none"},
        {"connected(A)", "dropped", "dialing(A)", "dial(A)"},
    };
    for (const auto& c : cases) {
        Machine m = machineIn(c.from);
        ASSERT_EQ(describe(m.state()), c.from);
        EXPECT_EQ(describe(m.handle(event(c.event))), c.action) << c.from << " + " << c.event;
        EXPECT_EQ(describe(m.state()), c.to) << c.from << " + " << c.event;
    }
}

TEST(ReconnectionMachine, Sequences) {
    struct Step { std::string event, action, state; };
    struct Case { std::string from; std::vector<Step> steps; };
    const Case cases[] = {
        // A connected peer that drops is redialed once; a redial that drops too means browse again.
        {"connected(A)",
         {{"dropped", "dial(A)", "dialing(A)"}, {"dropped", "rediscover", "idle"}, {"established", "none", "idle"}}},
        // Switching to another phone mid-dial, then connecting to it.
        {"dialing(A)", {{"discovered(B)", "dial(B)", "dialing(B)"}, {"established", "none", "connected(B)"}}},
        // After browsing again the same phone is dialed afresh.
        {"dialing(A)", {{"dropped", "rediscover", "idle"}, {"discovered(A)", "dial(A)", "dialing(A)"}}},
    };
    for (const auto& c : cases) {
        Machine m = machineIn(c.from);
        std::string trace = c.from;
        for (const auto& s : c.steps) {
            trace += " + " + s.event;
            EXPECT_EQ(describe(m.handle(event(s.event))), s.action) << trace;
            EXPECT_EQ(describe(m.state()), s.state) << trace;
        }
    }
}

TEST(ReconnectionMachine, SameNameOverAnotherEndpointKeepsTheStoredEndpoint) {
    using EndpointMachine = ReconnectionMachine<LinkPeerEndpoint>;
    const net::Interface usbA{2, "usbA", net::InterfaceType::wiredEthernet};
    const LinkPeerEndpoint first("Phone", net::ServiceEndpoint{"Phone", "_orvane._tcp", "local", usbA});
    const LinkPeerEndpoint second("Phone", net::ServiceEndpoint{"Phone", "_orvane._tcp", "local", std::nullopt});
    auto storedEndpoint = [](const EndpointMachine& m) -> std::string {
        if (auto* d = std::get_if<EndpointMachine::Dialing>(&m.state())) return "dialing " + net::text(d->peer.endpoint());
        if (auto* c = std::get_if<EndpointMachine::Connected>(&m.state())) return "connected " + net::text(c->peer.endpoint());
        return "idle";
    };

    EndpointMachine m;
    EXPECT_EQ(m.handle(EndpointMachine::Discovered{first}), EndpointMachine::Action{EndpointMachine::Dial{first}});
    EXPECT_EQ(m.handle(EndpointMachine::Discovered{second}), EndpointMachine::Action{EndpointMachine::None{}});
    EXPECT_EQ(storedEndpoint(m), "dialing Phone on usbA (wiredEthernet)");

    m.handle(EndpointMachine::Established{});
    EXPECT_EQ(m.handle(EndpointMachine::Discovered{second}), EndpointMachine::Action{EndpointMachine::None{}});
    EXPECT_EQ(storedEndpoint(m), "connected Phone on usbA (wiredEthernet)");

    // The redial after a drop uses the endpoint that was connected.
    auto action = m.handle(EndpointMachine::Dropped{});
    ASSERT_TRUE(std::holds_alternative<EndpointMachine::Dial>(action));
    EXPECT_EQ(net::text(std::get<EndpointMachine::Dial>(action).peer.endpoint()), "Phone on usbA (wiredEthernet)");
}

}  // namespace
}  // namespace orvane::link
