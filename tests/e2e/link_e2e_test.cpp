// The link end to end: orvane-link (the dialer) in the "mac" network namespace
// and orvane-phone (the listener) in the "phone" namespace, joined by a veth
// pair that plays the USB cable (usbA/usbB) and one that plays Wi-Fi (wlA/wlB),
// each namespace with its own bus and avahi-daemon. Run under
// tests/net/with-netns.sh, which exports MAC_NS, PHONE_NS, MAC_BUS and PHONE_BUS.
// Both programs get their interface types from --classify.
//
// Timing here is real (Avahi probing, kernel keepalive), so the tests assert
// order and outcome with generous deadlines; the exact delays are the service
// unit tests' business.

#include "e2e_program.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>

namespace orvane::e2e {
namespace {

using json = nlohmann::json;
using Channel = Program::Channel;

constexpr const char* phoneName = "E2E Phone";
constexpr const char* pongText = "pong from E2E Phone";
constexpr const char* pingText = "ping from the e2e test";

// Finding the phone, connecting and the handshake take about a second.
constexpr Timeout linkDeadline = 20s;
// Liveness drops a silent peer about 8 s after the last frame (keepalive: 11 s).
constexpr Timeout dropDeadline = 25s;
// Back from a drop: the redial's watchdog (5 s) and re-browse may come first.
constexpr Timeout relinkDeadline = 40s;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool listsPhone(const json& e) {
    for (const auto& c : e.value("candidates", json::array())) {
        if (c.value("name", "") == phoneName) return true;
    }
    return false;
}

class LinkE2E : public ::testing::Test {
protected:
    void SetUp() override {
        macNs_ = env("MAC_NS");
        phoneNs_ = env("PHONE_NS");
        macBus_ = env("MAC_BUS");
        phoneBus_ = env("PHONE_BUS");
        if (macNs_.empty() || phoneNs_.empty() || macBus_.empty() || phoneBus_.empty()) {
            GTEST_FAIL() << "run under tests/net/with-netns.sh: it makes the namespaces, buses and daemons "
                            "and exports MAC_NS, PHONE_NS, MAC_BUS and PHONE_BUS";
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-e2e.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& p : programs_) std::cerr << p->transcript();
        }
        programs_.clear();  // stops whatever still runs
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    Program& startPhone(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {ORVANE_PHONE_BIN, "--name", phoneName, "--classify",
                                         "usbB=wiredEthernet,wlB=wifi"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return start({"phone #" + std::to_string(++phones_), argv, phoneNs_, phoneBus_});
    }

    Program& startDialer(const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {ORVANE_LINK_BIN, "--path", path, "--send-text", pingText, "--classify",
                                         "usbA=wiredEthernet,wlA=wifi"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return start({"dialer", argv, macNs_, macBus_});
    }

    Program& start(Program::Spec spec) { return *programs_.emplace_back(std::make_unique<Program>(std::move(spec))); }

    // The dialer links with the phone over the interface the line names: peerConnected
    // with exactly that line, the session established, and the phone's pong to the
    // dialer's ping (sealed both ways). The peer's ID text, absent on failure.
    std::optional<std::string> awaitLink(Program& dialer, const std::string& connectedVia, Timeout deadline) {
        const auto connected = dialer.nextLine(event("peerConnected"), deadline);
        if (!connected) {
            ADD_FAILURE() << "no peerConnected within " << deadline.count() << " ms";
            return std::nullopt;
        }
        const auto e = *parseEvent(*connected);
        EXPECT_EQ(e["path"], connectedVia);
        EXPECT_EQ(e["name"], phoneName);
        const std::string peer = e["peer"];
        const auto samePeer = [peer](const json& j) { return j.value("peer", "") == peer; };
        if (!dialer.nextLine(event("sessionEstablished",
                                   [&](const json& j) { return samePeer(j) && j.value("name", "") == phoneName; }),
                             10s)) {
            ADD_FAILURE() << "no sessionEstablished for " << peer;
            return std::nullopt;
        }
        if (!dialer.nextLine(event("received",
                                   [&](const json& j) {
                                       return samePeer(j) && j["frame"].value("kind", "") == "pong" &&
                                              j["frame"].value("text", "") == pongText;
                                   }),
                             10s)) {
            ADD_FAILURE() << "no pong from " << peer;
            return std::nullopt;
        }
        return peer;
    }

    // "orvane-link: fingerprint XXXX-XXXX-XXXX-XXXX (…)" on the dialer's stderr.
    std::string dialerFingerprint(Program& dialer) {
        const std::string prefix = "orvane-link: fingerprint ";
        const auto line = dialer.next(Channel::err, lineStartsWith(prefix), 10s);
        if (!line) {
            ADD_FAILURE() << "the dialer wrote no fingerprint";
            return {};
        }
        return line->substr(prefix.size(), 19);
    }

    int ip(const std::string& ns, const std::string& ifname, const std::string& state) {
        return run({"ip", "-n", ns, "link", "set", ifname, state});
    }

    std::string macNs_, phoneNs_, macBus_, phoneBus_;
    std::filesystem::path dir_;
    std::vector<std::unique_ptr<Program>> programs_;
    int phones_ = 0;
};

// Path usb dials over the wired pair, path wifi over the other, whichever the
// phone is seen on first; each end names the interface the link uses. Both
// programs stop cleanly on SIGTERM and on SIGINT.
TEST_F(LinkE2E, EachPathDialsOverItsOwnPair) {
    struct Row {
        const char* path;
        const char* dialerVia;
        const char* phoneVia;
        int stopSignal;
    };
    const Row rows[] = {
        {"usb", "connected via usbA (wiredEthernet) [mode: usb]", "connected via usbB (wiredEthernet) [mode: auto]",
         SIGTERM},
        {"wifi", "connected via wlA (wifi) [mode: wifi]", "connected via wlB (wifi) [mode: auto]", SIGINT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto& phone = startPhone();
        auto& dialer = startDialer(row.path);
        ASSERT_TRUE(awaitLink(dialer, row.dialerVia, linkDeadline));
        EXPECT_TRUE(phone.nextLine(lineIs(row.phoneVia), 5s));
        EXPECT_TRUE(phone.nextLine(lineStartsWith("session established with \"orvane-link\" ["), 5s));

        EXPECT_EQ(dialer.stop(row.stopSignal), 0);
        EXPECT_EQ(phone.stop(row.stopSignal), 0);
        // Stopping cancels the browser, whose last state is still reported.
        EXPECT_TRUE(dialer.nextLine(stateLine("browser cancelled"), 0s));
        for (const auto& line : dialer.lines()) EXPECT_TRUE(parseEvent(line)) << "not one JSON event: " << line;
    }
}

// The phone process ends: its connection closes and it leaves the browse
// results; the dialer redials after 0.5 s and links again once a phone is back
// under the same name.
TEST_F(LinkE2E, VanishedPhoneIsRedialedWhenItReturns) {
    auto& phone = startPhone();
    auto& dialer = startDialer("usb");
    const auto first = awaitLink(dialer, "connected via usbA (wiredEthernet) [mode: usb]", linkDeadline);
    ASSERT_TRUE(first);

    ASSERT_EQ(phone.stop(SIGTERM), 0);
    const auto mark = dialer.cursor();
    EXPECT_TRUE(dialer.nextLine(event("peerDisconnected",
                                      [&](const json& e) {
                                          return e["peer"] == *first && e["reason"] == "closed by peer";
                                      }),
                                10s));
    EXPECT_TRUE(dialer.nextLine(stateLine("reconnecting in 0.5 seconds…"), 5s));
    dialer.seek(mark);
    EXPECT_TRUE(dialer.nextLine(event("peersDiscovered", [](const json& e) { return !listsPhone(e); }), 10s));

    startPhone();
    const auto second = awaitLink(dialer, "connected via usbA (wiredEthernet) [mode: usb]", relinkDeadline);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
}

// A link that goes dead: the dialer's own cable end unplugged (the phone leaves
// the usb path's results at once), or the phone's end gone quiet (nothing tells
// Avahi). Either way liveness (or keepalive) drops the peer, the dialer never
// falls back to Wi-Fi on path usb, and it links again over the cable once the
// link is back.
struct DeadLink {
    const char* name;
    bool onMacSide;      // usbA in the mac namespace, else usbB in the phone namespace
    bool leavesResults;  // the phone leaves the usb path's browse results
};

class LinkDrop : public LinkE2E, public ::testing::WithParamInterface<DeadLink> {};

TEST_P(LinkDrop, DropsThePeerAndRelinksOverTheCable) {
    const auto& c = GetParam();
    const std::string via = "connected via usbA (wiredEthernet) [mode: usb]";
    startPhone();
    auto& dialer = startDialer("usb");
    const auto first = awaitLink(dialer, via, linkDeadline);
    ASSERT_TRUE(first);

    const auto down = std::chrono::steady_clock::now();
    ASSERT_EQ(c.onMacSide ? ip(macNs_, "usbA", "down") : ip(phoneNs_, "usbB", "down"), 0);
    const auto mark = dialer.cursor();
    const auto dropped = dialer.nextLine(event("peerDisconnected", [&](const json& e) { return e["peer"] == *first; }),
                                         dropDeadline);
    ASSERT_TRUE(dropped) << "the dead link was not dropped";
    const auto droppedAfter = std::chrono::steady_clock::now() - down;
    const std::string reason = parseEvent(*dropped)->value("reason", "");
    EXPECT_TRUE(reason == "peer unresponsive" || reason == "Connection timed out") << reason;
    // Not a socket error at once: the silence has to be noticed.
    EXPECT_GE(droppedAfter, 4s);
    EXPECT_TRUE(dialer.nextLine(stateLine("reconnecting in 0.5 seconds…"), 5s));

    const auto afterDrop = dialer.cursor();
    dialer.seek(mark);
    const auto vanished =
        dialer.nextLine(event("peersDiscovered", [](const json& e) { return !listsPhone(e); }), 0s);
    const bool vanishedBeforeDrop = vanished && dialer.cursor() <= afterDrop;
    EXPECT_EQ(vanishedBeforeDrop, c.leavesResults);
    dialer.seek(afterDrop);

    ASSERT_EQ(c.onMacSide ? ip(macNs_, "usbA", "up") : ip(phoneNs_, "usbB", "up"), 0);
    const auto second = awaitLink(dialer, via, relinkDeadline);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    for (const auto& line : dialer.lines()) {
        const auto e = parseEvent(line);
        if (e && (*e)["event"] == "peerConnected") {
            EXPECT_EQ((*e)["path"], via) << "path usb used another interface";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, LinkDrop,
                         ::testing::Values(DeadLink{"unpluggedCable", true, true},
                                           DeadLink{"silentPhone", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a trust store the phone holds an unknown dialer's frames until "approve"
// is typed; "deny" closes it and its next connection asks again; an approved
// dialer links at once with a phone started later on the same store.
TEST_F(LinkE2E, PhoneAsksBeforeItTrustsADialer) {
    const std::string store = (dir_ / "trust.json").string();
    auto& phone = startPhone({"--trust-store", store});
    auto& dialer = startDialer("wifi");
    const std::string fingerprint = dialerFingerprint(dialer);
    ASSERT_EQ(fingerprint.size(), 19u);
    const std::string asking = "\"orvane-link\" [" + fingerprint + "] on ";

    // The dialer has no trust store: its session is established, but its ping is held.
    ASSERT_TRUE(dialer.nextLine(event("sessionEstablished"), linkDeadline));
    EXPECT_TRUE(phone.nextLine(lineIs("awaiting approval for " + asking + "peer#1"), 5s));
    EXPECT_TRUE(phone.nextLine(lineIs("holding frames from an unapproved peer (peer#1)"), 5s));
    EXPECT_TRUE(phone.next(Channel::err, lineStartsWith("orvane-phone: " + asking + "peer#1 waits for approval"), 5s));

    phone.type("deny");
    EXPECT_TRUE(phone.nextLine(lineIs("peer#1 denied by the user"), 5s));
    EXPECT_TRUE(
        dialer.nextLine(event("peerDisconnected", [](const json& e) { return e["reason"] == "closed by peer"; }), 5s));
    EXPECT_TRUE(phone.nextLine(lineIs("awaiting approval for " + asking + "peer#2"), linkDeadline));
    for (const auto& line : dialer.lines()) {
        EXPECT_EQ(line.find("\"pong\""), std::string::npos) << "a pong before approval: " << line;
    }

    phone.type("approve");
    EXPECT_TRUE(phone.nextLine(lineStartsWith("session established with " + asking + "peer#2"), 5s));
    // The held ping is handed on and answered.
    EXPECT_TRUE(dialer.nextLine(event("received", [](const json& e) { return e["frame"]["kind"] == "pong"; }), 5s));

    ASSERT_EQ(phone.stop(SIGTERM), 0);
    auto& again = startPhone({"--trust-store", store});
    ASSERT_TRUE(awaitLink(dialer, "connected via wlA (wifi) [mode: wifi]", relinkDeadline));
    EXPECT_TRUE(again.nextLine(lineStartsWith("session established with " + asking), 5s));
    for (const auto& line : again.lines()) EXPECT_FALSE(line.starts_with("awaiting approval")) << line;
}

// A peer that waits for approval is not dropped by the dialer's receive
// liveness (it cannot answer pings yet), whichever end asks its user: approved
// after 30 s it links at once on the same connection, the held ping is handed
// on and answered.
struct AskingEnd {
    const char* name;
    bool phoneAsks;
};
class LinkApproval : public LinkE2E, public ::testing::WithParamInterface<AskingEnd> {};

TEST_P(LinkApproval, APendingPeerWaitsAsLongAsTheUser) {
    const bool phoneAsks = GetParam().phoneAsks;
    const std::string store = (dir_ / "trust.json").string();
    auto& phone = startPhone(phoneAsks ? std::vector<std::string>{"--trust-store", store} : std::vector<std::string>{});
    auto& dialer = startDialer("usb", phoneAsks ? std::vector<std::string>{} : std::vector<std::string>{"--trust-store", store});
    auto& asking = phoneAsks ? phone : dialer;
    const std::string prompt = phoneAsks ? "orvane-phone: \"orvane-link\" [" : "orvane-link: \"E2E Phone\" [";
    ASSERT_TRUE(asking.next(Channel::err, lineStartsWith(prompt), linkDeadline));

    // Longer than liveness (about 10 s) and keepalive (11 s) would allow a silent peer.
    EXPECT_FALSE(dialer.nextLine(event("peerDisconnected"), 30s));
    std::size_t asked = 0;
    for (const auto& line : phone.lines()) asked += line.starts_with("awaiting approval");
    for (const auto& line : dialer.lines()) asked += event("approvalRequired")(line);
    EXPECT_EQ(asked, 1u) << "asked again: the first connection went";

    asking.type("approve");
    if (phoneAsks) {
        EXPECT_TRUE(phone.nextLine(lineStartsWith("session established with \"orvane-link\""), 5s));
    } else {
        EXPECT_TRUE(dialer.nextLine(event("sessionEstablished", [](const json& e) { return e["peer"] == "peer#1"; }), 5s));
    }
    EXPECT_TRUE(dialer.nextLine(event("received",
                                      [](const json& e) {
                                          return e["peer"] == "peer#1" && e["frame"].value("text", "") == pongText;
                                      }),
                                5s));
}

INSTANTIATE_TEST_SUITE_P(Ends, LinkApproval,
                         ::testing::Values(AskingEnd{"phoneAsks", true}, AskingEnd{"dialerAsks", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --accept FINGERPRINT: the dialer with that key links, any other one is declined
// as not selected.
TEST_F(LinkE2E, PhoneAcceptsOnlyTheGivenFingerprint) {
    struct Row {
        bool acceptDialer;
    };
    for (const auto row : {Row{true}, Row{false}}) {
        SCOPED_TRACE(row.acceptDialer ? "the dialer's fingerprint" : "another fingerprint");
        auto& dialer = startDialer("usb");
        const std::string fingerprint = dialerFingerprint(dialer);
        ASSERT_EQ(fingerprint.size(), 19u);
        const std::string accepted = row.acceptDialer ? fingerprint : "0000-0000-0000-0000";
        // Given in lower case: fingerprints are compared as written, upper case.
        std::string typed = accepted;
        for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto& phone = startPhone({"--accept", typed});
        EXPECT_TRUE(phone.nextLine(lineIs("pairing policy → only [" + accepted + "]"), 5s));

        if (row.acceptDialer) {
            EXPECT_TRUE(awaitLink(dialer, "connected via usbA (wiredEthernet) [mode: usb]", linkDeadline));
        } else {
            EXPECT_TRUE(dialer.nextLine(event("pairingDeclined",
                                              [](const json& e) { return e["decline"]["reason"] == "notSelected"; }),
                                        linkDeadline));
            EXPECT_TRUE(phone.nextLine(
                lineIs("declining \"orvane-link\" [" + fingerprint + "] — not the selected device"), 5s));
            for (const auto& line : dialer.lines()) {
                EXPECT_FALSE(event("sessionEstablished")(line)) << "a declined dialer linked";
            }
        }
        EXPECT_EQ(dialer.stop(SIGTERM), 0);
        EXPECT_EQ(phone.stop(SIGTERM), 0);
    }
}

}  // namespace
}  // namespace orvane::e2e
