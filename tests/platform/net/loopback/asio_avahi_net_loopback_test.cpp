// The real layer against a real avahi-daemon, on loopback only. Runs solely under
// run-in-private-avahi.sh: a network namespace holding nothing but lo, a private
// bus, a private daemon. The classifier calls lo wiredEthernet, so dials that
// require the wired type run here.

#include "platform/net/asio_avahi_net.hpp"
#include "platform/net/asio_objects.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <avahi-common/error.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/tcp.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

namespace orvane::platform::net {

void PrintTo(const State& s, std::ostream* os) {
    *os << describe(s) << " [" << s.error.category().name() << ':' << s.error.value() << ']';
}

namespace {

using namespace std::chrono_literals;
using Kind = State::Kind;
using ::testing::ElementsAre;

constexpr const char* serviceType = "_orvane._tcp";

std::error_code sys(int e) { return {e, std::system_category()}; }

// Why this process must not run: empty when it is inside the private harness.
std::string outsideHarness() {
    const char* marker = std::getenv("ORVANE_PRIVATE_AVAHI");
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!marker || std::string(marker) != "1" || !bus || !*bus)
        return "not inside run-in-private-avahi.sh (no private bus); refusing to touch the host's avahi-daemon";
    std::set<std::string> names;
    if (auto* list = ::if_nameindex()) {
        for (auto* i = list; i->if_index != 0; ++i) names.insert(i->if_name);
        ::if_freenameindex(list);
    }
    if (names != std::set<std::string>{"lo"}) return "the network namespace holds more than lo; refusing to run";
    return {};
}

Parameters linkParameters(std::optional<InterfaceType> required = std::nullopt) {
    Parameters p;
    p.requiredInterfaceType = required;
    p.noDelay = true;
    p.enableKeepalive = true;
    p.keepaliveIdle = 5;
    p.keepaliveInterval = 2;
    p.keepaliveCount = 3;
    return p;
}

std::string textOf(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }

class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        const auto why = outsideHarness();
        ASSERT_TRUE(why.empty()) << why;
        net = std::make_unique<AsioAvahiNet>(io, MapClassifier{{"lo", InterfaceType::wiredEthernet}});
        loIndex = ::if_nametoindex("lo");
    }

    void TearDown() override {
        if (!net) return;
        for (auto& c : keep) c();
        keep.clear();
        net.reset();
        // Everything cancelled and released: no socket, timer or Avahi watch may be
        // left, so the context runs dry by itself.
        io.restart();
        const auto start = std::chrono::steady_clock::now();
        io.run_for(5s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "something was left pending on the io_context";
    }

    // Runs the context until done() holds; false on timeout.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.restart();
            io.run_for(20ms);
        }
        return true;
    }
    void runFor(std::chrono::milliseconds d) {
        io.restart();
        io.run_for(d);
    }

    // Cancels the object at teardown, quietly: its handlers refer to the test's locals.
    template <typename T>
    std::shared_ptr<T> kept(std::shared_ptr<T> object) {
        keep.push_back([object] {
            object->setStateHandler(nullptr);
            object->cancel();
        });
        return object;
    }

    struct Watched {
        std::vector<State> states;
        bool saw(Kind k) const {
            return std::any_of(states.begin(), states.end(), [k](const State& s) { return s.kind == k; });
        }
    };

    std::shared_ptr<Listener> advertise(const std::string& name, Watched& w,
                                        std::vector<std::shared_ptr<Connection>>* inbound = nullptr) {
        auto l = kept(net->makeListener(linkParameters()));
        l->setService(name, serviceType);
        l->setStateHandler([&w](State s) { w.states.push_back(s); });
        if (inbound) l->setNewConnectionHandler([inbound](std::shared_ptr<Connection> c) { inbound->push_back(c); });
        l->start();
        return l;
    }

    struct Browsed {
        std::vector<State> states;
        std::vector<std::vector<BrowseResult>> sets;
        std::vector<std::string> names() const {
            std::vector<std::string> out;
            if (!sets.empty())
                for (auto& r : sets.back()) out.push_back(std::get<ServiceEndpoint>(r.endpoint).name);
            return out;
        }
    };

    std::shared_ptr<Browser> browse(Browsed& b, std::optional<InterfaceType> required = std::nullopt) {
        auto br = kept(net->makeBrowser(serviceType, linkParameters(required)));
        br->setStateHandler([&b](State s) { b.states.push_back(s); });
        br->setResultsHandler([&b](std::vector<BrowseResult> set) { b.sets.push_back(std::move(set)); });
        br->start();
        return br;
    }

    // A pair of ready connections over a real advertised listener: {dialer, inbound}.
    struct Link {
        Watched listener;
        std::vector<std::shared_ptr<Connection>> accepted;
        std::shared_ptr<Connection> dialer, inbound;
        std::vector<State> dialerStates, inboundStates;
    };
    void link(Link& k, const std::string& name) {
        auto& inbound = k.accepted;
        advertise(name, k.listener, &inbound);
        ASSERT_TRUE(runUntil([&] { return k.listener.saw(Kind::ready); }));
        k.dialer = kept(net->makeConnection(
            ServiceEndpoint{name, serviceType, "local", Interface{loIndex, "lo", InterfaceType::wiredEthernet}},
            linkParameters(InterfaceType::wiredEthernet)));
        k.dialer->setStateHandler([&k](State s) { k.dialerStates.push_back(s); });
        k.dialer->start();
        ASSERT_TRUE(runUntil(
            [&] { return !inbound.empty() && !k.dialerStates.empty() && k.dialerStates.back().kind == Kind::ready; }));
        k.inbound = kept(inbound.front());
        k.inbound->setStateHandler([&k](State s) { k.inboundStates.push_back(s); });
        k.inbound->start();
        ASSERT_TRUE(runUntil([&] { return !k.inboundStates.empty(); }));
        ASSERT_EQ(k.inboundStates.back().kind, Kind::ready);
    }

    // Receives until `total` bytes arrived or the stream ended; the chunks as delivered.
    struct Received {
        std::string bytes;
        std::vector<std::size_t> chunkSizes;
        bool complete = false;
        std::error_code error;
    };
    void receiveAll(const std::shared_ptr<Connection>& c, Received& r, std::size_t total) {
        std::function<void()> next = [&, c] {
            c->receive(1, 65536, [&](std::optional<Bytes> b, bool complete, std::error_code ec) {
                if (b) {
                    r.bytes += textOf(b);
                    r.chunkSizes.push_back(b->size());
                }
                r.complete = complete;
                r.error = ec;
                if (!complete && !ec && r.bytes.size() < total) next();
            });
        };
        next();
        ASSERT_TRUE(runUntil([&] { return r.complete || r.error || r.bytes.size() >= total; }));
    }

    asio::io_context io;
    std::unique_ptr<AsioAvahiNet> net;
    std::vector<std::function<void()>> keep;
    std::uint32_t loIndex = 0;
};

using LoopbackListener = Loopback;
using LoopbackBrowser = Loopback;
using LoopbackConnection = Loopback;
using LoopbackDaemon = Loopback;

TEST_F(LoopbackListener, ReadyOnceAdvertisedAcceptsOnItsPortAndCancelStopsIt) {
    Watched w;
    std::vector<std::shared_ptr<Connection>> inbound;
    auto listener = advertise("Probe Phone", w, &inbound);
    ASSERT_TRUE(runUntil([&] { return w.saw(Kind::ready); }));
    // Straight from setup to ready: the daemon was there, the group got established.
    ASSERT_THAT(w.states, ElementsAre(State{Kind::ready, {}}));
    const auto port = listener->port();
    ASSERT_TRUE(port && *port != 0);

    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), *port});
    ASSERT_TRUE(runUntil([&] { return !inbound.empty(); }));
    auto c = kept(inbound.front());
    EXPECT_EQ(c->state().kind, Kind::setup);  // handed over, not started
    // The dual-stack acceptor sees ::ffff:127.0.0.1; the endpoint shows it unmapped.
    EXPECT_EQ(std::get<HostPortEndpoint>(c->endpoint()),
              (HostPortEndpoint{"127.0.0.1", client.local_endpoint().port()}));
    std::vector<State> states;
    c->setStateHandler([&](State s) { states.push_back(s); });
    c->start();
    ASSERT_TRUE(runUntil([&] { return !states.empty(); }));
    EXPECT_EQ(states.front().kind, Kind::ready);
    EXPECT_THAT(c->availableInterfaces(), ElementsAre(Interface{loIndex, "lo", InterfaceType::wiredEthernet}));

    listener->cancel();
    runFor(100ms);
    EXPECT_EQ(w.states.back().kind, Kind::cancelled);
    asio::ip::tcp::socket late(io);
    std::error_code ec;
    late.connect({asio::ip::make_address("127.0.0.1"), *port}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(LoopbackListener, NameTakenLocallyIsAdvertisedUnderTheAlternativeAndStaysReady) {
    Watched first, second;
    advertise("Twin", first);
    advertise("Twin", second);
    Browsed b;
    browse(b);
    ASSERT_TRUE(runUntil([&] { return first.saw(Kind::ready) && second.saw(Kind::ready) && b.names().size() == 2; }));
    EXPECT_THAT(b.names(), ::testing::UnorderedElementsAre("Twin", "Twin #2"));
    EXPECT_FALSE(first.saw(Kind::failed) || second.saw(Kind::failed));
}

TEST_F(LoopbackBrowser, DeliversTheWholeSetInFirstSeenOrderOnEveryChange) {
    Browsed wired, wifi;
    browse(wired, InterfaceType::wiredEthernet);
    browse(wifi, InterfaceType::wifi);
    ASSERT_TRUE(runUntil([&] { return !wired.states.empty(); }));
    EXPECT_EQ(wired.states.front().kind, Kind::ready);

    Watched aw, bw;
    auto alpha = advertise("Alpha", aw);
    ASSERT_TRUE(runUntil([&] { return wired.names() == std::vector<std::string>{"Alpha"}; }));
    auto beta = advertise("Beta", bw);
    ASSERT_TRUE(runUntil([&] { return wired.names().size() == 2; }));
    EXPECT_EQ(wired.names(), (std::vector<std::string>{"Alpha", "Beta"}));
    const auto& both = wired.sets.back();
    EXPECT_EQ(both[0].endpoint, Endpoint(ServiceEndpoint{"Alpha", serviceType, "local", std::nullopt}));
    EXPECT_THAT(both[0].interfaces, ElementsAre(Interface{loIndex, "lo", InterfaceType::wiredEthernet}));

    alpha->cancel();  // the group goes with it: REMOVE
    ASSERT_TRUE(runUntil([&] { return wired.names() == std::vector<std::string>{"Beta"}; }));
    beta->cancel();
    ASSERT_TRUE(runUntil([&] { return !wired.sets.empty() && wired.sets.back().empty(); }));
    // Every delivery was a change of the whole set, never a repeat.
    for (std::size_t i = 1; i < wired.sets.size(); ++i) EXPECT_NE(wired.sets[i], wired.sets[i - 1]);
    // Results seen only over interfaces of another type are dropped.
    EXPECT_TRUE(wifi.sets.empty());
}

TEST_F(LoopbackBrowser, NothingArrivesAfterCancelAndARemovedHandlerHearsNoCancelled) {
    for (bool removeHandlerFirst : {false, true}) {
        SCOPED_TRACE(removeHandlerFirst ? "state handler removed before cancel" : "state handler kept");
        // Two browsers see the same change at once; whichever delivers first cancels
        // the other, whose own delivery is then already queued or about to be.
        std::vector<std::string> log;
        std::shared_ptr<Browser> browsers[2];
        for (int i = 0; i < 2; ++i) {
            browsers[i] = kept(net->makeBrowser(serviceType, linkParameters()));
            browsers[i]->setStateHandler([&log, i](State s) {
                if (s.kind != Kind::ready) log.push_back(std::to_string(i) + " " + describe(s));
            });
            browsers[i]->setResultsHandler([&, i](std::vector<BrowseResult>) {
                log.push_back(std::to_string(i) + " results");
                auto& other = browsers[1 - i];
                if (removeHandlerFirst) other->setStateHandler(nullptr);
                other->cancel();
            });
            browsers[i]->start();
        }
        Watched w;
        auto l = advertise(removeHandlerFirst ? "Quiet" : "Loud", w);
        ASSERT_TRUE(runUntil([&] { return !log.empty(); }));
        runFor(1500ms);  // the probe ends, more changes follow
        ASSERT_FALSE(log.empty());
        const std::string first = log.front().substr(0, 1), other = first == "0" ? "1" : "0";
        std::vector<std::string> fromOther;
        for (auto& line : log) {
            if (line.substr(0, 1) == other)
                fromOther.push_back(line);
            else
                EXPECT_EQ(line, first + " results");
        }
        // The cancelled browser delivers its cancelled state at most, never results.
        EXPECT_EQ(fromOther,
                  removeHandlerFirst ? std::vector<std::string>{} : std::vector<std::string>{other + " cancelled"});
        l->cancel();
        browsers[0]->cancel();
        browsers[1]->cancel();
        runFor(100ms);
    }
}

TEST_F(LoopbackConnection, DialsAServiceOverTheInterfaceOfTheRequiredTypeAndTalks) {
    struct Row {
        const char* what;
        std::optional<Interface> pinned;
        std::optional<InterfaceType> required;
    };
    const Row rows[] = {
        {"bound to lo", Interface{loIndex, "lo", InterfaceType::wiredEthernet}, InterfaceType::wiredEthernet},
        {"required wired, no interface", std::nullopt, InterfaceType::wiredEthernet},
        {"auto", std::nullopt, std::nullopt},
    };
    Watched lw;
    std::vector<std::shared_ptr<Connection>> inbound;
    advertise("Probe Phone", lw, &inbound);
    ASSERT_TRUE(runUntil([&] { return lw.saw(Kind::ready); }));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        inbound.clear();
        auto c = kept(net->makeConnection(ServiceEndpoint{"Probe Phone", serviceType, "local", row.pinned},
                                          linkParameters(row.required)));
        std::vector<State> states, stale;
        c->setStateHandler([&](State s) { stale.push_back(s); });
        EXPECT_TRUE(c->availableInterfaces().empty());  // no path before ready
        // Sends and a receive asked before ready wait for it, in order.
        for (const char* part : {"pi", "n", "g"}) c->send(bytesOf(part), nullptr);
        std::string reply;
        c->receive(1, 65536, [&](std::optional<Bytes> b, bool, std::error_code) { reply = textOf(b); });
        c->start();
        // The handler is read when a delivery runs, not when it was queued.
        c->setStateHandler([&](State s) { states.push_back(s); });
        ASSERT_TRUE(runUntil([&] { return !inbound.empty() && !states.empty() && states.back().kind == Kind::ready; }));
        EXPECT_THAT(states, ElementsAre(State{Kind::preparing, {}}, State{Kind::ready, {}}));
        EXPECT_TRUE(stale.empty());
        EXPECT_THAT(c->availableInterfaces(), ElementsAre(Interface{loIndex, "lo", InterfaceType::wiredEthernet}));

        auto peer = kept(inbound.front());
        peer->start();
        Received got;
        receiveAll(peer, got, 4);
        EXPECT_EQ(got.bytes, "ping");
        std::error_code sent = std::make_error_code(std::errc::io_error);
        peer->send(bytesOf("pong"), [&](std::error_code ec) { sent = ec; });
        ASSERT_TRUE(runUntil([&] { return !reply.empty(); }));
        EXPECT_EQ(reply, "pong");
        EXPECT_FALSE(sent);
        c->setStateHandler(nullptr);
        c->cancel();
        peer->cancel();
    }
}

TEST_F(LoopbackConnection, SocketsCarryTheParametersTcpOptions) {
    asio::ip::tcp::socket s(io);
    s.open(asio::ip::tcp::v4());
    ASSERT_FALSE(applyTcpOptions(s, linkParameters()));
    auto get = [&](int level, int name) {
        int v = -1;
        socklen_t n = sizeof v;
        ::getsockopt(s.native_handle(), level, name, &v, &n);
        return v;
    };
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST_F(LoopbackConnection, ResolveOrConnectFailuresWaitAndRetryEverySecond) {
    // A port nobody listens on.
    asio::ip::tcp::acceptor probe(io, {asio::ip::tcp::v4(), 0});
    const auto closedPort = probe.local_endpoint().port();
    probe.close();
    struct Row {
        const char* what;
        Endpoint to;
        std::optional<InterfaceType> required;
        std::error_code expected;
    };
    const Row rows[] = {
        {"no interface of the required type", ServiceEndpoint{"Probe Phone", serviceType, "local", std::nullopt},
         InterfaceType::wifi, sys(ENETUNREACH)},
        {"connection refused", HostPortEndpoint{"127.0.0.1", closedPort}, std::nullopt, sys(ECONNREFUSED)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = kept(net->makeConnection(row.to, linkParameters(row.required)));
        std::vector<std::pair<State, std::chrono::steady_clock::time_point>> states;
        c->setStateHandler([&](State s) { states.emplace_back(s, std::chrono::steady_clock::now()); });
        c->start();
        auto waits = [&] {
            return std::count_if(states.begin(), states.end(), [](auto& s) { return s.first.kind == Kind::waiting; });
        };
        ASSERT_TRUE(runUntil([&] { return waits() >= 2; }, 5s));
        std::vector<State> seen;
        for (auto& s : states) seen.push_back(s.first);
        EXPECT_THAT(seen, ElementsAre(State{Kind::preparing, {}}, State{Kind::waiting, row.expected},
                                      State{Kind::preparing, {}}, State{Kind::waiting, row.expected}));
        EXPECT_GE(states[2].second - states[1].second, 900ms);  // the retry waits a second
        c->cancel();
        runFor(50ms);
        EXPECT_EQ(states.back().first.kind, Kind::cancelled);
    }
}

TEST_F(LoopbackConnection, EndOfStreamCompletesReceivesAndLeavesTheStateAlone) {
    Link k;
    link(k, "Closer");
    // More than one receive's worth: chunks never exceed the asked maximum.
    const std::string big(200'000, 'x');
    k.inbound->send(bytesOf(big), nullptr);
    k.inbound->send(bytesOf("end"), nullptr);
    Received got;
    receiveAll(k.dialer, got, big.size() + 3);
    EXPECT_EQ(got.bytes, big + "end");
    for (auto n : got.chunkSizes) EXPECT_LE(n, 65536u);
    k.inbound->cancel();  // closes the socket: the dialer reads end of stream
    Received rest;
    receiveAll(k.dialer, rest, 1);
    EXPECT_TRUE(rest.complete);
    EXPECT_FALSE(rest.error);
    EXPECT_TRUE(rest.bytes.empty());
    Received again;
    receiveAll(k.dialer, again, 1);
    EXPECT_TRUE(again.complete);
    runFor(100ms);
    EXPECT_EQ(k.dialer->state().kind, Kind::ready);
    EXPECT_EQ(k.dialerStates.back().kind, Kind::ready);
}

TEST_F(LoopbackConnection, AWholeReceiveGathersTheSendersPiecesAndLeavesWhatFollows) {
    // A payload the receiver wants whole, sent in pieces with pauses between, so the
    // reads come back short; then the next frame's first bytes, or the end of stream.
    std::string payload(150'000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
    for (const bool closesMidway : {false, true}) {
        SCOPED_TRACE(closesMidway ? "closed midway" : "whole");
        Link k;
        link(k, closesMidway ? "Gatherer Cut" : "Gatherer");
        std::optional<std::string> whole;
        bool complete = false;
        k.dialer->receive(payload.size(), payload.size(), [&](std::optional<Bytes> b, bool c, std::error_code ec) {
            EXPECT_FALSE(ec);
            whole = textOf(b);
            complete = c;
        });
        const std::size_t sent = closesMidway ? 70'000 : payload.size();
        for (std::size_t at = 0; at < sent; at += 50'000) {
            k.inbound->send(bytesOf(payload.substr(at, std::min<std::size_t>(50'000, sent - at))), nullptr);
            runFor(30ms);
            EXPECT_FALSE(whole && at + 50'000 < sent) << "delivered before the whole payload arrived";
        }
        if (closesMidway) {
            k.inbound->cancel();
            ASSERT_TRUE(runUntil([&] { return whole.has_value(); }));
            EXPECT_TRUE(complete);
            EXPECT_EQ(*whole, payload.substr(0, sent));
            continue;
        }
        k.inbound->send(bytesOf("next"), nullptr);
        ASSERT_TRUE(runUntil([&] { return whole.has_value(); }));
        EXPECT_FALSE(complete);
        EXPECT_TRUE(*whole == payload) << "the payload arrived changed";
        Received rest;
        receiveAll(k.dialer, rest, 4);
        EXPECT_EQ(rest.bytes, "next");
    }
}

TEST_F(LoopbackConnection, AResetDeliversFailedBeforeThePendingReceiveAndTheSendsError) {
    // The peer is a plain socket that aborts the connection (RST).
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket peer(io);
    acceptor.async_accept(peer, [](const std::error_code&) {});
    auto c =
        kept(net->makeConnection(HostPortEndpoint{"127.0.0.1", acceptor.local_endpoint().port()}, linkParameters()));
    std::vector<std::string> log;
    c->setStateHandler([&](State s) { log.push_back("state " + describe(s)); });
    c->start();
    ASSERT_TRUE(runUntil([&] { return peer.is_open() && !log.empty() && log.back() == "state ready"; }));
    c->receive(1, 65536, [&](std::optional<Bytes>, bool complete, std::error_code ec) {
        log.push_back(std::string("receive ") + (complete ? "eof" : "error(" + ec.message() + ")"));
    });
    runFor(50ms);
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();  // RST
    ASSERT_TRUE(runUntil([&] { return log.size() >= 4; }));
    EXPECT_THAT(log, ElementsAre("state preparing", "state ready", "state failed(Connection reset by peer)",
                                 "receive error(Connection reset by peer)"));
    // Sends after the failure complete with its error; state stays failed.
    std::error_code sent;
    c->send(bytesOf("late"), [&](std::error_code ec) { sent = ec; });
    ASSERT_TRUE(runUntil([&] { return static_cast<bool>(sent); }));
    EXPECT_EQ(sent, sys(ECONNRESET));
}

TEST_F(LoopbackConnection, NothingArrivesAfterCancelAndARemovedHandlerHearsNoCancelled) {
    for (bool removeHandlerFirst : {false, true}) {
        SCOPED_TRACE(removeHandlerFirst ? "state handler removed before cancel" : "state handler kept");
        Link a, b;
        link(a, removeHandlerFirst ? "A1" : "A0");
        link(b, removeHandlerFirst ? "B1" : "B0");
        std::vector<std::string> log;
        std::shared_ptr<Connection> both[2] = {a.dialer, b.dialer};
        for (int i = 0; i < 2; ++i) {
            both[i]->setStateHandler([&log, i](State s) { log.push_back(std::to_string(i) + " " + describe(s)); });
            both[i]->receive(1, 65536, [&, i](std::optional<Bytes>, bool, std::error_code) {
                log.push_back(std::to_string(i) + " received");
                if (removeHandlerFirst) both[1 - i]->setStateHandler(nullptr);
                both[1 - i]->cancel();
                both[1 - i]->send(bytesOf("after"), [&log, i](std::error_code ec) {
                    log.push_back(std::to_string(1 - i) + " send after cancel: " + ec.message());
                });
            });
        }
        // Both peers write before the context runs again: both reads complete in one turn.
        a.inbound->send(bytesOf("hello"), nullptr);
        b.inbound->send(bytesOf("hello"), nullptr);
        ASSERT_TRUE(runUntil([&] { return !log.empty(); }));
        runFor(300ms);
        const std::string first = log.front().substr(0, 1), other = first == "0" ? "1" : "0";
        std::vector<std::string> expected = {first + " received"};
        if (!removeHandlerFirst) expected.push_back(other + " cancelled");
        expected.push_back(other + " send after cancel: " + sys(ECANCELED).message());
        EXPECT_EQ(log, expected);
        for (auto* k : {&a, &b}) {
            k->dialer->cancel();
            k->inbound->cancel();
        }
        runFor(50ms);
    }
}

TEST_F(LoopbackDaemon, DaemonDeathFailsEverythingAndAFreshClientWaitsUntilItIsBack) {
    const char* ctl = std::getenv("ORVANE_AVAHI_CTL");
    ASSERT_TRUE(ctl && *ctl) << "the harness gives no daemon control";
    Link k;
    link(k, "Survivor");
    Watched lw;
    advertise("Before", lw);
    Browsed b;
    browse(b);
    ASSERT_TRUE(runUntil([&] { return lw.saw(Kind::ready) && !b.names().empty(); }));

    const auto setsBefore = b.sets.size();
    ASSERT_EQ(std::system((std::string(ctl) + " stop").c_str()), 0);
    ASSERT_TRUE(
        runUntil([&] { return lw.saw(Kind::failed) && !b.states.empty() && b.states.back().kind == Kind::failed; }));
    const State daemonGone{Kind::failed, avahiError(AVAHI_ERR_DISCONNECTED)};
    EXPECT_EQ(lw.states.back(), daemonGone);
    EXPECT_EQ(b.states.back(), daemonGone);
    EXPECT_EQ(describe(daemonGone), "failed(Daemon connection failed)");

    // Established TCP links do not depend on the daemon.
    k.dialer->send(bytesOf("still"), nullptr);
    Received got;
    receiveAll(k.inbound, got, 5);
    EXPECT_EQ(got.bytes, "still");

    // What the service's restart does: new objects, on a fresh client, wait.
    Watched lw2;
    advertise("After", lw2);
    Browsed b2;
    browse(b2);
    ASSERT_TRUE(runUntil([&] { return !lw2.states.empty() && !b2.states.empty(); }));
    const State noDaemon{Kind::waiting, avahiError(AVAHI_ERR_NO_DAEMON)};
    EXPECT_EQ(lw2.states.front(), noDaemon);
    EXPECT_EQ(b2.states.front(), noDaemon);
    runFor(500ms);
    EXPECT_EQ(lw2.states.size(), 1u);

    ASSERT_EQ(std::system((std::string(ctl) + " start").c_str()), 0);
    ASSERT_TRUE(runUntil([&] { return lw2.saw(Kind::ready) && b2.names() == std::vector<std::string>{"After"}; }, 20s));
    EXPECT_EQ(b2.states.back().kind, Kind::ready);
    // The failed ones stay failed and silent.
    EXPECT_EQ(lw.states.back(), daemonGone);
    EXPECT_EQ(b.sets.size(), setsBefore);
}

}  // namespace
}  // namespace orvane::platform::net
