#pragma once
// The link service's test bench: one OrvaneLink on FakeNet and virtual time with
// its events recorded as they are emitted; the far end of a connection played by
// the test with a real handshake and cipher; and a pipe that joins the fake
// connections of two services so that both ends are real.

#include "link/link_cipher.hpp"
#include "link/link_crypto.hpp"
#include "link/link_frame.hpp"
#include "link/link_handshake.hpp"
#include "link/link_trust_store.hpp"
#include "link/service/link_event.hpp"
#include "link/service/orvane_link.hpp"
#include "platform/defaults/defaults.hpp"
#include "platform/dispatch/executor.hpp"
#include "platform/net/fake_net.hpp"
#include "platform/oslog/logger.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::link {

// Failure messages show events as the probe tool prints them.
inline void PrintTo(const LinkEvent& event, std::ostream* os) { *os << toJson(event).dump(); }

}  // namespace orvane::link

namespace orvane::link::testing {

using namespace std::chrono_literals;
using Role = LinkSessionKeys::Role;
using Kind = LinkFrame::Kind;
using net::FakeConnection;

inline const net::Interface usb0{2, "usb0", net::InterfaceType::wiredEthernet};
inline const net::Interface wlan0{3, "wlan0", net::InterfaceType::wifi};

inline net::ServiceEndpoint service(std::string name) { return {std::move(name), "_orvane._tcp", "local", std::nullopt}; }
inline net::BrowseResult result(std::string name, std::vector<net::Interface> interfaces) {
    return {service(std::move(name)), std::move(interfaces)};
}

inline std::error_code errc(int value) { return {value, std::system_category()}; }
inline LinkFrame text(Kind kind, std::string_view s) { return LinkFrame(kind, s); }

inline std::vector<std::string> linesOf(const std::vector<LinkEvent>& events) {
    std::vector<std::string> lines;
    for (const auto& e : events)
        if (const auto* state = e.get<LinkEvent::State>()) lines.push_back(state->line);
    return lines;
}

inline std::vector<LinkEvent> withoutLines(const std::vector<LinkEvent>& events) {
    std::vector<LinkEvent> out;
    for (const auto& e : events)
        if (e.kind() != LinkEvent::Kind::state) out.push_back(e);
    return out;
}

inline std::vector<LinkEvent> stateEvents(std::initializer_list<std::string_view> lines) {
    std::vector<LinkEvent> out;
    for (auto line : lines) out.push_back(LinkEvent::state(std::string(line)));
    return out;
}

// Messages of the service's log at one level, in order.
inline std::vector<std::string> logged(oslog::ScopedLogCapture& capture, oslog::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture.sink().records())
        if (r.category == "OrvaneLink" && r.level == level) out.push_back(r.message);
    return out;
}

// One service with its FakeNet on a ManualExecutor (its own, or one shared with
// another bench). Events are recorded the moment they are emitted; the log goes
// to the bench's capture (with two benches, to the newer one's).
class LinkBench {
public:
    oslog::ScopedLogCapture capture;

    explicit LinkBench(Role role, std::string displayName = "", std::shared_ptr<LinkTrustStore> trustStore = nullptr,
                       std::shared_ptr<dispatch::ManualExecutor> sharedExecutor = nullptr,
                       LinkIdentity linkIdentity = LinkIdentity())
        : executor(sharedExecutor ? std::move(sharedExecutor) : std::make_shared<dispatch::ManualExecutor>()),
          net(std::make_shared<net::FakeNet>(*executor)),
          identity(std::move(linkIdentity)),
          link(OrvaneLink::create(executor, net, identity, role,
                                  displayName.empty() ? (role == Role::dialer ? "Mac" : "Phone") : displayName,
                                  std::move(trustStore))),
          stream(link->events()) {
        stream->setNotifier([this] { stream->drain([this](LinkEvent e) { recorded.push_back(std::move(e)); }); });
    }
    ~LinkBench() {
        executor->runUntilIdle();
        stream->setNotifier(nullptr);
        link.reset();
        executor->runUntilIdle();
    }
    LinkBench(const LinkBench&) = delete;
    LinkBench& operator=(const LinkBench&) = delete;

    void run() { executor->runUntilIdle(); }
    void advance(dispatch::Clock::Duration by) { executor->advance(by); }

    // The events emitted since the last take.
    std::vector<LinkEvent> take() {
        std::vector<LinkEvent> out(recorded.begin() + static_cast<std::ptrdiff_t>(taken), recorded.end());
        taken = recorded.size();
        return out;
    }
    std::vector<std::string> takeLines() { return linesOf(take()); }

    std::shared_ptr<FakeConnection> connection(std::size_t index) const { return net->connections().at(index); }
    std::vector<std::string> logged(oslog::Level level) { return testing::logged(capture, level); }

    // Dialer: discover over a path and show one browse result set.
    void discover(LinkPath path, std::vector<net::BrowseResult> results) {
        link->discover(path);
        run();
        net->lastBrowser()->deliverResults(std::move(results));
        run();
    }

    std::shared_ptr<dispatch::ManualExecutor> executor;
    std::shared_ptr<net::FakeNet> net;
    LinkIdentity identity;
    std::shared_ptr<OrvaneLink> link;
    std::shared_ptr<LinkEventStream> stream;
    std::vector<LinkEvent> recorded;
    std::size_t taken = 0;
};

// The far end of one fake connection, played by the test with a real handshake.
class RemoteEnd {
public:
    RemoteEnd(Role role, std::shared_ptr<FakeConnection> conn, std::string displayName,
              LinkIdentity remoteIdentity = LinkIdentity())
        : identity(remoteIdentity), name(std::move(displayName)), handshake(role, remoteIdentity),
          connection(std::move(conn)) {}

    LinkPeerIdentity peer() const { return {identity.publicKey(), name}; }

    // The frames the service sent on the connection since the last call.
    std::vector<LinkFrame> takeSent() {
        std::vector<LinkFrame> frames;
        const auto& sent = connection->sent();
        for (; seen < sent.size(); ++seen) {
            auto out = decoder.push(sent[seen]);
            for (auto& f : out.frames) frames.push_back(std::move(f));
        }
        return frames;
    }
    // The same, with every sealed frame opened under this end's cipher.
    std::vector<LinkFrame> takeOpened() {
        auto frames = takeSent();
        for (auto& f : frames)
            if (f.kind == Kind::sealed) f = cipher.value().open(f.payload);
        return frames;
    }

    LinkFrame hello(std::uint8_t version = LinkHello::version) {
        return LinkFrame(Kind::handshake, handshake.makeHello(name, version));
    }
    // Acts on the service's hello; a version-2 outcome installs the cipher.
    LinkHandshake::HelloOutcome receiveHello(const LinkFrame& helloFrame) {
        auto outcome = handshake.receiveHello(helloFrame.payload, name);
        if (auto* derived = outcome.derived()) cipher = derived->cipher;
        return outcome;
    }
    bool isServiceConfirm(const LinkFrame& opened) const {
        return opened.kind == Kind::keyConfirm && handshake.secrets && handshake.secrets->isPeerConfirm(opened.payload);
    }

    Bytes wire(const LinkFrame& outer) const { return FrameCodec::encode(outer); }
    Bytes sealedWire(const LinkFrame& inner) { return wire(LinkFrame(Kind::sealed, cipher.value().seal(inner))); }
    void send(const LinkFrame& outer) { connection->deliverBytes(wire(outer)); }
    void sendSealed(const LinkFrame& inner) { connection->deliverBytes(sealedWire(inner)); }

    LinkIdentity identity;
    std::string name;
    LinkHandshake handshake;
    std::optional<LinkCipher> cipher;
    std::shared_ptr<FakeConnection> connection;
    FrameDecoder decoder;
    std::size_t seen = 0;
};

// Plays a phone through a complete version-2 handshake on the dialer's newest
// connection, which becomes ready over the given interfaces.
inline RemoteEnd linkPhone(LinkBench& mac, std::vector<net::Interface> interfaces = {wlan0},
                           LinkIdentity phoneIdentity = LinkIdentity(), std::string name = "Phone") {
    auto conn = mac.net->lastConnection();
    RemoteEnd phone(Role::listener, conn, std::move(name), std::move(phoneIdentity));
    conn->becomeReady(std::move(interfaces));
    mac.run();
    auto sent = phone.takeSent();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return phone;
    auto outcome = phone.receiveHello(sent[0]);
    auto* derived = outcome.derived();
    EXPECT_TRUE(derived && derived->replyHello);
    if (!derived || !derived->replyHello) return phone;
    phone.send(LinkFrame(Kind::handshake, *derived->replyHello));
    phone.sendSealed(derived->confirm);
    mac.run();
    auto confirm = phone.takeOpened();
    EXPECT_EQ(confirm.size(), 1u);
    EXPECT_TRUE(!confirm.empty() && phone.isServiceConfirm(confirm[0]));
    return phone;
}

// Plays a dialer that connects to the listening service and completes a
// version-2 handshake.
inline RemoteEnd dialInto(LinkBench& phone, std::uint16_t port = 50000, LinkIdentity macIdentity = LinkIdentity(),
                          std::string name = "Mac") {
    auto conn = phone.net->lastListener()->deliverInbound({"10.0.0.1", port});
    phone.run();
    RemoteEnd mac(Role::dialer, conn, std::move(name), std::move(macIdentity));
    conn->becomeReady();
    phone.run();
    mac.send(mac.hello());
    phone.run();
    auto sent = mac.takeSent();
    EXPECT_EQ(sent.size(), 2u);
    if (sent.size() != 2) return mac;
    auto outcome = mac.receiveHello(sent[0]);
    auto* derived = outcome.derived();
    EXPECT_TRUE(derived);
    if (!derived) return mac;
    EXPECT_TRUE(mac.isServiceConfirm(mac.cipher->open(sent[1].payload)));
    mac.sendSealed(derived->confirm);
    phone.run();
    return mac;
}

// Joins two fake connections: what one side sends reaches the other, and a
// side that was cancelled ends the other's stream.
struct Pipe {
    std::shared_ptr<FakeConnection> a, b;
    bool completeSends = true;
    std::size_t aSeen = 0, bSeen = 0;
    bool aEnded = false, bEnded = false;

    bool pump() {
        bool moved = forward(*a, *b, aSeen, aEnded);
        moved = forward(*b, *a, bSeen, bEnded) || moved;
        return moved;
    }

private:
    bool forward(FakeConnection& from, FakeConnection& to, std::size_t& seenCount, bool& ended) const {
        bool moved = false;
        for (; seenCount < from.sent().size(); ++seenCount) {
            to.deliverBytes(from.sent()[seenCount]);
            moved = true;
        }
        if (completeSends && from.pendingSendCount() > 0) {
            from.completeAllSends();
            moved = true;
        }
        if (from.lifecycle().cancelled() && !ended) {
            to.deliverEndOfStream();
            ended = true;
            moved = true;
        }
        return moved;
    }
};

inline void settle(dispatch::ManualExecutor& executor, Pipe& pipe) {
    do {
        executor.runUntilIdle();
    } while (pipe.pump());
    executor.runUntilIdle();
}

// A dialer bench and a listener bench on one executor. The listener advertises;
// the dialer discovers it and the two handshake over a pipe.
inline Pipe joinOverPipe(LinkBench& mac, LinkBench& phone, const std::string& phoneName = "Phone") {
    phone.link->advertise(phoneName);
    phone.run();
    mac.discover(LinkPath::auto_, {result(phoneName, {wlan0})});
    auto dialed = mac.net->lastConnection();
    auto inbound = phone.net->lastListener()->deliverInbound({"10.0.0.1", 50000});
    phone.run();
    Pipe pipe{dialed, inbound};
    inbound->becomeReady();
    dialed->becomeReady({wlan0});
    settle(*mac.executor, pipe);
    return pipe;
}

// A trust store over in-memory defaults.
inline std::shared_ptr<LinkTrustStore> memoryTrustStore() {
    return std::make_shared<UserDefaultsTrustStore>(std::make_shared<defaults::MemoryDefaults>());
}

}  // namespace orvane::link::testing
