// The controller on a FakeLinkService: the reconfiguration chain, settings, the status
// log, event and frame handling, the video path's gates, camera-control sends, trust on
// first use and the recoveries of the video path.

#include "app/core/link_controller.hpp"
#include "app/support/test_services.hpp"
#include "hevc_fixture.hpp"
#include "link/control_display.hpp"
#include "link/video_payloads.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace orvane::app {
namespace {

using apptest::runUiTasks;
using apptest::TestServices;
using link::LinkEvent;
using link::LinkFrame;
using link::LinkPeerID;
using Kind = LinkFrame::Kind;
using Strings = std::vector<std::string>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One length-prefixed NAL unit, as the phone sends an access unit.
const Bytes oneNal{0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0xAA};

LinkFrame videoFrame(bool keyframe) {
    return link::videoFrameFrame(link::EncodedVideoFrame{keyframe, 900, 600, oneNal});
}

link::LinkPeerIdentity phoneIdentity(std::string name = "Phone") {
    return link::LinkPeerIdentity{Bytes(32, 0x42), std::move(name)};
}

// Decoder sessions that count what reaches them and keep their output callback.
struct SessionLedger {
    int sessions = 0;
    int packets = 0;
};

class CountingSession final : public HevcSession {
public:
    explicit CountingSession(SessionLedger& ledger) : ledger_(ledger) {}
    void decode(HevcPacket) override { ++ledger_.packets; }
    void invalidate() override {}

private:
    SessionLedger& ledger_;
};

class LinkControllerTest : public ::testing::Test {
public:
    void SetUp() override { apptest::testApplication(); }
    void TearDown() override {
        controller.reset();
        runUiTasks();
    }

    LinkController& make() {
        controller = std::make_unique<LinkController>(parts.services());
        runUiTasks();
        return *controller;
    }
    LinkController& started() {
        auto& c = make();
        c.start();
        settle();
        parts.link->clearCalls();
        return c;
    }
    // Runs the UI tasks and completes every chained operation, one after another.
    void settle() {
        runUiTasks();
        while (parts.link->completeNext()) runUiTasks();
    }
    void report(LinkEvent event) {
        parts.link->emitEvent(std::move(event));
        runUiTasks();
    }
    void receive(LinkFrame frame) { report(LinkEvent::received(LinkPeerID(1), std::move(frame))); }
    void establish(std::string name = "Phone") {
        report(LinkEvent::peerConnected(LinkPeerID(1), name, "connected via usb"));
        report(LinkEvent::peerIdentified(LinkPeerID(1), phoneIdentity(name)));
        report(LinkEvent::sessionEstablished(LinkPeerID(1), name));
    }
    void withCountingDecoder() {
        parts.hevcSessions = [this](const HevcFormat&, HevcOutputCallback) {
            ++ledger.sessions;
            return HevcSessionCreation{0, std::make_unique<CountingSession>(ledger)};
        };
    }
    // A device "Orvane" with a sink stream, so the sink writer starts.
    void withCamera() { parts.cameraBus->addDevice(10, "Orvane", {{21, 0}}); }
    cm::SampleBufferRef decodedFrame(VideoEpoch epoch, int width = 64, int height = 48) {
        auto buffer = cm::SampleBuffer::make(cv::PixelBuffer::create(width, height),
                                             cm::SampleTimingInfo{{}, cm::MediaTime::make(900, 600), {}});
        buffer->setSampleAttachment(cm::keys::videoEpoch, std::uint64_t{epoch});
        return buffer;
    }
    std::size_t sinkAttempts() const { return parts.cameraBus->callsStartingWith("size 1 "); }

    TestServices parts;
    SessionLedger ledger;
    std::unique_ptr<LinkController> controller;
    oslog::ScopedLogCapture capture;
};

// --- The reconfiguration chain ---

TEST_F(LinkControllerTest, ReconfigurationsRunOneAtATimeInRequestOrder) {
    const struct {
        const char* what;
        std::optional<std::string> storedSelection;
        std::function<void(LinkController&)> act;
        Strings calls;
    } cases[] = {
        {"start", std::nullopt, [](LinkController& c) { c.start(); },
         {"setReceiveLivenessEnabled true", "discover auto", "(done)"}},
        {"a second start while discovering chains a second liveness and discover", std::nullopt,
         [](LinkController& c) {
             c.start();
             c.start();
         },
         {"setReceiveLivenessEnabled true", "discover auto", "(done)", "setReceiveLivenessEnabled true",
          "discover auto", "(done)"}},
        {"start, a path change, stop", std::nullopt,
         [](LinkController& c) {
             c.start();
             c.setPath(link::LinkPath::usb);
             c.stop();
         },
         {"setReceiveLivenessEnabled true", "discover auto", "(done)", "stop", "setReceiveLivenessEnabled true",
          "discover usb", "(done)", "stop", "(done)"}},
        {"a start with a stored phone aims first", "A",
         [](LinkController& c) {
             c.select(PeerSelection::named("A"));  // the stored choice: nothing to do
             c.start();
         },
         {"setDialSelection only A", "(done)", "setReceiveLivenessEnabled true", "discover auto", "(done)"}},
        {"arguments are those of the request", std::nullopt,
         [](LinkController& c) {
             c.start();
             c.stop();
             c.setPath(link::LinkPath::wifi);  // idle: stored and logged only
             c.start();
         },
         {"setReceiveLivenessEnabled true", "discover auto", "(done)", "stop", "(done)",
          "setReceiveLivenessEnabled true", "discover wifi", "(done)"}},
        {"the dial aim is pushed while idle too", std::nullopt,
         [](LinkController& c) {
             c.select(PeerSelection::named("B"));
             c.select(PeerSelection::anyDevice());
         },
         {"setDialSelection only B", "(done)", "setDialSelection anyPeer", "(done)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        parts = TestServices{};
        if (c.storedSelection) parts.defaults->set("link.peerSelection", *c.storedSelection);
        auto& controller = make();
        c.act(controller);
        // Nothing of a later operation runs before the earlier one is done.
        runUiTasks();
        Strings before = parts.link->callTexts(true);
        for (const auto& call : before) EXPECT_NE(call, "(done)");
        settle();
        EXPECT_EQ(parts.link->callTexts(true), c.calls);
        this->controller.reset();
        runUiTasks();
    }
}

TEST_F(LinkControllerTest, FrameSendsDoNotWaitForTheChain) {
    auto& c = make();
    c.start();
    c.send(Kind::ping, bytes("x"));
    runUiTasks();
    EXPECT_EQ(parts.link->callTexts(), (Strings{"setReceiveLivenessEnabled true", "discover auto", "send ping"}));
}

// --- Settings ---

TEST_F(LinkControllerTest, StoredSettingsAndTheirFallbacks) {
    using defaults::Value;
    const struct {
        const char* what;
        std::vector<std::pair<std::string, Value>> stored;
        link::LinkPath path;
        PeerSelection selection;
        link::StreamResolution resolution;
        link::StreamFrameRate rate;
        OutputRotation rotation;
        Strings lines;
    } cases[] = {
        {"nothing stored", {}, link::LinkPath::auto_, PeerSelection::anyDevice(), link::StreamResolution::hd720,
         link::StreamFrameRate::fps30, OutputRotation::upright, {}},
        {"an empty selection is any device", {{"link.peerSelection", std::string("")}}, link::LinkPath::auto_,
         PeerSelection::anyDevice(), link::StreamResolution::hd720, link::StreamFrameRate::fps30,
         OutputRotation::upright, {}},
        {"60 as text is 30 fps", {{"stream.frameRate", std::string("60")}}, link::LinkPath::auto_,
         PeerSelection::anyDevice(), link::StreamResolution::hd720, link::StreamFrameRate::fps30,
         OutputRotation::upright, {}},
        {"an unknown path text is auto", {{"link.path", std::string("bluetooth")}}, link::LinkPath::auto_,
         PeerSelection::anyDevice(), link::StreamResolution::hd720, link::StreamFrameRate::fps30,
         OutputRotation::upright, {}},
        {"everything stored",
         {{"link.path", std::string("usb")},
          {"link.peerSelection", std::string("Phone")},
          {"stream.resolution", std::string("hd1080")},
          {"stream.frameRate", std::int64_t{60}}},
         link::LinkPath::usb, PeerSelection::named("Phone"), link::StreamResolution::hd1080,
         link::StreamFrameRate::fps60, OutputRotation::upright, {}},
        {"a stored 90 logs the rotation first", {{"output.rotation", std::int64_t{90}}}, link::LinkPath::auto_,
         PeerSelection::anyDevice(), link::StreamResolution::hd720, link::StreamFrameRate::fps30,
         OutputRotation::rotatedRight, {"output rotation → Rotated Right"}},
        {"a stored 0 logs nothing", {{"output.rotation", std::int64_t{0}}}, link::LinkPath::auto_,
         PeerSelection::anyDevice(), link::StreamResolution::hd720, link::StreamFrameRate::fps30,
         OutputRotation::upright, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        parts = TestServices{};
        for (const auto& [key, value] : c.stored) parts.defaults->set(key, value);
        auto& controller = make();
        EXPECT_EQ(controller.path(), c.path);
        EXPECT_EQ(controller.roster().selection, c.selection);
        EXPECT_EQ(controller.resolution(), c.resolution);
        EXPECT_EQ(controller.frameRate(), c.rate);
        EXPECT_EQ(controller.outputRotation(), c.rotation);
        EXPECT_EQ(controller.rotator().rotation(), c.rotation);
        EXPECT_EQ(controller.lines(), c.lines);
        this->controller.reset();
    }
}

TEST_F(LinkControllerTest, SettingChangesStoreLogAndActOnlyWhenDifferent) {
    auto& c = make();
    QSignalSpy lines(&c, &LinkController::linesChanged);
    c.setPath(link::LinkPath::auto_);
    c.setResolution(link::StreamResolution::hd720);
    c.setFrameRate(link::StreamFrameRate::fps30);
    c.setOutputRotation(OutputRotation::upright);
    c.select(PeerSelection::anyDevice());
    EXPECT_EQ(lines.count(), 0);
    EXPECT_EQ(parts.defaults->object("link.path"), std::nullopt);
    EXPECT_EQ(parts.defaults->object("stream.frameRate"), std::nullopt);

    // Idle: stored and logged, nothing sent, the sink untouched.
    c.setPath(link::LinkPath::wifi);
    c.setResolution(link::StreamResolution::hd1080);
    c.setFrameRate(link::StreamFrameRate::fps60);
    c.setOutputRotation(OutputRotation::rotatedLeft);
    c.select(PeerSelection::named("Phone"));
    settle();
    EXPECT_EQ(c.lines(), (Strings{"link with → Phone", "output rotation → Rotated Left",
                                  "stream format → " + link::StreamConfig{1920, 1080, 60}.title(),
                                  "stream format → " + link::StreamConfig{1920, 1080, 30}.title(),
                                  "link path → Wi-Fi"}));
    EXPECT_EQ(parts.defaults->string("link.path"), "wifi");
    EXPECT_EQ(parts.defaults->string("stream.resolution"), "hd1080");
    EXPECT_EQ(parts.defaults->integer("stream.frameRate"), 60);
    EXPECT_EQ(parts.defaults->integer("output.rotation"), 270);
    EXPECT_EQ(parts.defaults->string("link.peerSelection"), "Phone");
    EXPECT_EQ(c.rotator().rotation(), OutputRotation::rotatedLeft);
    EXPECT_EQ(parts.link->callTexts(), (Strings{"setDialSelection only Phone", "(done)"}));
    EXPECT_TRUE(parts.cameraBus->calls.empty());

    c.select(PeerSelection::anyDevice());
    EXPECT_EQ(parts.defaults->object("link.peerSelection"), std::nullopt);
    EXPECT_EQ(c.lines().front(), "link with → Any device");
}

TEST_F(LinkControllerTest, AFormatChangeWhileDiscoveringSendsTheConfigAndResetsTheVideo) {
    auto& c = started();
    const VideoEpoch epoch = c.videoEpoch();
    c.setResolution(link::StreamResolution::uhd4K);
    runUiTasks();
    ASSERT_EQ(parts.link->sentKinds(), Strings{"streamConfig"});
    EXPECT_EQ(link::StreamConfig::decode(parts.link->sentFrames[0].payload), (link::StreamConfig{3840, 2160, 30}));
    // The 4K configuration's bytes are valid UTF-8 with NULs: the line keeps them.
    const Bytes encoded = link::StreamConfig{3840, 2160, 30}.encoded();
    EXPECT_EQ(c.lines()[0], "→ streamConfig " + std::string(encoded.begin(), encoded.end()));
    EXPECT_EQ(c.lines()[1], "stream format → 4K · 30fps");
    EXPECT_GT(c.videoEpoch(), epoch);
    EXPECT_TRUE(c.isAwaitingKeyframe());
}

// --- The status log ---

TEST_F(LinkControllerTest, TheThirteenthLinePushesTheOldestOutAndLinesAreCapped) {
    auto& c = make();
    for (int i = 1; i <= 13; ++i) c.appendLine("line " + std::to_string(i));
    ASSERT_EQ(c.lines().size(), 12u);
    EXPECT_EQ(c.lines().front(), "line 13");
    EXPECT_EQ(c.lines().back(), "line 2");
    c.appendLine(std::string(100'000, 'x'));
    EXPECT_EQ(c.lines().front(), std::string(200, 'x') + "…");
    EXPECT_TRUE(capture.sink().contains("line 13"));
    EXPECT_TRUE(capture.sink().contains(std::string(200, 'x') + "…"));
}

// --- Events ---

TEST_F(LinkControllerTest, EveryEventWhileIdleIsIgnored) {
    auto& c = make();
    c.start();
    c.stop();
    settle();
    const Strings lines = c.lines();
    const PeerRoster roster = c.roster();
    const LinkEvent events[] = {
        LinkEvent::state("browsing"),
        LinkEvent::peerConnected(LinkPeerID(1), "Phone", "connected via usb"),
        LinkEvent::approvalRequired(LinkPeerID(1), phoneIdentity()),
        LinkEvent::sessionEstablished(LinkPeerID(1), "Phone"),
        LinkEvent::peerDisconnected(LinkPeerID(1), "gone"),
        LinkEvent::received(LinkPeerID(1), LinkFrame(Kind::ping, bytes("x"))),
        LinkEvent::received(LinkPeerID(1), link::controlCapableFrame()),
        LinkEvent::peersDiscovered({{"Phone"}}),
        LinkEvent::peerIdentified(LinkPeerID(1), phoneIdentity()),
        LinkEvent::pairingDeclined({link::PairingDecline::Reason::notSelected, "Other"}),
        LinkEvent::keyframeNeeded(),
    };
    for (const auto& event : events) {
        SCOPED_TRACE(std::string(link::kindName(event.kind())));
        report(event);
        EXPECT_EQ(c.lines(), lines);
        EXPECT_EQ(c.roster(), roster);
        EXPECT_EQ(c.peer(), std::nullopt);
        EXPECT_EQ(c.pendingApproval(), std::nullopt);
        EXPECT_FALSE(c.isControlCapable());
    }
    settle();
    EXPECT_TRUE(parts.link->sentFrames.empty());
}

TEST_F(LinkControllerTest, EachEventWritesItsLineAndChangesItsState) {
    auto& c = started();
    const auto linesBefore = c.lines().size();

    report(LinkEvent::state("browsing for _orvane._tcp"));
    EXPECT_EQ(c.lines().front(), "browsing for _orvane._tcp");

    report(LinkEvent::peerConnected(LinkPeerID(1), "Dialed Name", "connected via usb"));
    EXPECT_EQ(c.peer(), "Dialed Name");
    EXPECT_EQ(c.lines().front(), "connected to Dialed Name — awaiting approval on the iPhone");

    report(LinkEvent::peerIdentified(LinkPeerID(1), phoneIdentity("Hello Name")));
    const std::string fingerprint = phoneIdentity().fingerprint();
    EXPECT_EQ(c.lines().front(), "identified Hello Name [" + fingerprint + "]");

    report(LinkEvent::approvalRequired(LinkPeerID(1), phoneIdentity("Hello Name")));
    EXPECT_EQ(c.lines().front(), "identified Hello Name [" + fingerprint + "]") << "no line of its own";

    report(LinkEvent::keyframeNeeded());
    EXPECT_EQ(c.lines().front(), "identified Hello Name [" + fingerprint + "]");

    // Filed under the dialed name, not the hello's; greeted with our name and the format.
    report(LinkEvent::sessionEstablished(LinkPeerID(1), "Hello Name"));
    EXPECT_EQ(c.lines()[2], "session established with Hello Name — encrypted");
    EXPECT_EQ(c.lines()[1], "→ hello Mac");
    EXPECT_TRUE(c.lines()[0].starts_with("→ streamConfig "));
    EXPECT_TRUE(c.roster().reachable.contains("Dialed Name"));
    EXPECT_EQ(c.roster().fingerprints.at("Dialed Name"), fingerprint);
    EXPECT_EQ(parts.link->sentKinds(), (Strings{"hello", "streamConfig"}));
    EXPECT_EQ(parts.link->sentFrames[0].payload, bytes("Mac"));
    EXPECT_EQ(parts.link->sentFrames[1].payload, (link::StreamConfig{1280, 720, 30}.encoded()));

    report(LinkEvent::peersDiscovered({{"B"}, {"A"}}));
    EXPECT_EQ(c.roster().reachable, (std::set<std::string>{"A", "B"}));
    report(LinkEvent::peersDiscovered({}));
    EXPECT_TRUE(c.roster().reachable.empty());

    receive(link::controlCapableFrame());
    ASSERT_TRUE(c.isControlCapable());
    const VideoEpoch epoch = c.videoEpoch();
    report(LinkEvent::peerDisconnected(LinkPeerID(1), "connection closed"));
    EXPECT_EQ(c.peer(), std::nullopt);
    EXPECT_EQ(c.lines().front(), "disconnected: connection closed — holding the virtual camera open");
    EXPECT_FALSE(c.isControlCapable());
    EXPECT_GT(c.videoEpoch(), epoch);
    EXPECT_TRUE(c.isAwaitingKeyframe());
    // A second disconnect logs again.
    report(LinkEvent::peerDisconnected(LinkPeerID(1), "connection closed"));
    EXPECT_EQ(c.lines()[0], c.lines()[1]);
    EXPECT_GT(c.lines().size(), linesBefore);
}

TEST_F(LinkControllerTest, SessionWithoutPeerOrFingerprintFilesTheEventsName) {
    auto& c = started();
    report(LinkEvent::sessionEstablished(LinkPeerID(1), "Phone"));
    EXPECT_TRUE(c.roster().reachable.contains("Phone"));
    EXPECT_TRUE(c.roster().fingerprints.empty());
}

TEST_F(LinkControllerTest, DeclinesAreFiledUnderTheConnectedPhoneAndSteerTheAim) {
    using Reason = link::PairingDecline::Reason;
    const struct {
        const char* what;
        bool connected;
        link::PairingDecline decline;
        std::optional<DeclineNote> note;
        std::string line;
    } cases[] = {
        {"no connected phone: dropped", false, {Reason::notSelected, "Other"}, std::nullopt, ""},
        {"update required", true, {Reason::updateRequired, "Other"}, DeclineNote::updateRequired(),
         "Orvane on Phone is newer than this app, update OrvaneCam"},
        {"not selected", true, {Reason::notSelected, "Studio Mac"}, DeclineNote::choseAnother("Studio Mac"),
         "not selected on Phone — it is linked with Studio Mac"},
        {"not selected, no name", true, {Reason::notSelected, ""}, DeclineNote::choseAnother("another device"),
         "not selected on Phone — it is linked with another device"},
        {"unknown reason", true, {Reason::unknown, "X"}, DeclineNote::choseAnother("X"),
         "not selected on Phone — it is linked with X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        parts = TestServices{};
        auto& controller = started();
        report(LinkEvent::peersDiscovered({{"Phone"}, {"Second"}}));
        if (c.connected) report(LinkEvent::peerConnected(LinkPeerID(1), "Phone", "connected via usb"));
        const Strings before = controller.lines();
        parts.link->clearCalls();
        report(LinkEvent::pairingDeclined(c.decline));
        settle();
        if (!c.note) {
            EXPECT_EQ(controller.lines(), before);
            EXPECT_TRUE(controller.roster().declines.empty());
            EXPECT_TRUE(parts.link->calls.empty());
        } else {
            EXPECT_EQ(controller.lines().front(), c.line);
            EXPECT_EQ(controller.roster().declines.at("Phone"), *c.note);
            EXPECT_EQ(parts.link->callTexts(), (Strings{"setDialSelection only Second", "(done)"}));
        }
        this->controller.reset();
        runUiTasks();
    }
}

TEST_F(LinkControllerTest, ChoosingTheDeclinedPhoneAgainRetriesIt) {
    auto& c = started();
    c.select(PeerSelection::named("Phone"));
    report(LinkEvent::peerConnected(LinkPeerID(1), "Phone", "connected via usb"));
    report(LinkEvent::pairingDeclined({link::PairingDecline::Reason::notSelected, "Other"}));
    settle();
    ASSERT_EQ(c.roster().dialAim(), DialAim::nothing());
    parts.link->clearCalls();
    const Strings lines = c.lines();
    c.select(PeerSelection::named("Phone"));
    settle();
    EXPECT_TRUE(c.roster().declines.empty());
    EXPECT_EQ(parts.link->callTexts(), (Strings{"setDialSelection only Phone", "(done)"}));
    EXPECT_EQ(c.lines(), lines) << "no line";
    // Picking another phone that had declined forgets its decline too.
    report(LinkEvent::peerConnected(LinkPeerID(2), "Other Phone", "connected via usb"));
    report(LinkEvent::pairingDeclined({link::PairingDecline::Reason::updateRequired, ""}));
    c.select(PeerSelection::named("Other Phone"));
    EXPECT_FALSE(c.roster().declines.contains("Other Phone"));
}

// --- Frames ---

TEST_F(LinkControllerTest, TextFramesPingAndTransportLeaks) {
    auto& c = started();
    receive(LinkFrame(Kind::ping, bytes("liveness")));
    EXPECT_EQ(c.lines()[1], "← ping liveness");
    EXPECT_EQ(c.lines()[0], "→ pong pong from Mac");
    ASSERT_EQ(parts.link->sentFrames.size(), 1u);
    EXPECT_EQ(parts.link->sentFrames[0], LinkFrame(Kind::pong, std::string_view("pong from Mac")));

    receive(LinkFrame(Kind::pong, bytes("pong from iPhone")));
    EXPECT_EQ(c.lines()[0], "← pong pong from iPhone");
    receive(LinkFrame(Kind::hello, bytes("iPhone")));
    EXPECT_EQ(c.lines()[0], "← hello iPhone");

    const Strings lines = c.lines();
    receive(link::streamConfigFrame(link::StreamConfig{1920, 1080, 60}));
    receive(LinkFrame(Kind::handshake, Bytes{1}));
    receive(LinkFrame(Kind::sealed, Bytes{1}));
    receive(LinkFrame(Kind::keyConfirm, Bytes{1}));
    for (const auto kind : {Kind::orientation, Kind::orientationSubscribe, Kind::controlSubscribe, Kind::controlCommand,
                            Kind::watchPreviewJPEG, Kind::pairingDeclined}) {
        receive(LinkFrame(kind, Bytes{1, 2, 3}));
    }
    EXPECT_EQ(c.lines(), lines);
    EXPECT_EQ(c.resolution(), link::StreamResolution::hd720);
    EXPECT_EQ(parts.link->sentFrames.size(), 1u);
    const auto errors = capture.sink().messages("LinkController");
    EXPECT_TRUE(capture.sink().contains("ignoring an inbound streamConfig — the Mac owns the format choice"));
    EXPECT_TRUE(capture.sink().contains("transport leaked a handshake frame to the app"));
    EXPECT_TRUE(capture.sink().contains("transport leaked a sealed frame to the app"));
    EXPECT_TRUE(capture.sink().contains("transport leaked a keyConfirm frame to the app"));
}

TEST_F(LinkControllerTest, ControlCapableIsAnsweredOnceAndCommandsFlowOnlyThen) {
    auto& c = started();
    c.send(link::ControlCommand::capturePhoto());
    c.resetControls();
    runUiTasks();
    EXPECT_TRUE(parts.link->sentFrames.empty()) << "not control-capable yet";

    receive(link::controlCapableFrame());
    receive(link::controlCapableFrame());
    EXPECT_EQ(parts.link->sentKinds(), Strings{"controlSubscribe"});
    EXPECT_EQ(c.lines().front(), "→ controlSubscribe ");
    parts.link->clearCalls();

    const Strings lines = c.lines();
    c.resetControls();
    runUiTasks();
    std::vector<link::LinkFrame> expected;
    for (const auto& command : link::RemoteAutoReset::commands()) expected.push_back(link::controlFrame(command));
    EXPECT_EQ(parts.link->sentFrames, expected);
    EXPECT_EQ(expected.size(), 5u);
    EXPECT_EQ(c.lines(), lines) << "commands are not logged";

    link::ControlState state;
    state.apertureMin = 1.4f;
    state.apertureMax = 2.8f;
    receive(link::controlStateFrame(state));
    ASSERT_TRUE(c.controlState());
    parts.link->clearCalls();
    c.resetControls();
    runUiTasks();
    ASSERT_EQ(parts.link->sentFrames.size(), 6u);
    EXPECT_EQ(parts.link->sentFrames[0],
              link::controlFrame(link::ControlCommand::setAperture(link::ApertureWire::Mode::automatic, 0)));

    parts.link->clearCalls();
    c.startTracking();
    c.cancelTracking();
    c.setWhiteBalanceLocked(5600, 10);
    runUiTasks();
    EXPECT_EQ(parts.link->sentFrames,
              (std::vector<LinkFrame>{link::controlFrame(link::ControlCommand::startTracking(0.5f, 0.5f)),
                                      link::controlFrame(link::ControlCommand::cancelTracking()),
                                      link::controlFrame(link::ControlCommand::setWhiteBalanceLocked(5600, 10))}));
}

TEST_F(LinkControllerTest, TheThrottlesStampWhileNothingCanBeSentAndLiveForTheWholeRun) {
    auto& c = started();
    const auto command = link::ControlCommand::setShutter(0.01f);
    // The panel's pattern: offer, then send what came through.
    if (const auto through = c.sliderSweep().offer(command, c.now())) c.send(*through);
    c.zoomSweep().stamp(2.0f, c.now());
    runUiTasks();
    EXPECT_TRUE(parts.link->sentFrames.empty());
    EXPECT_EQ(c.sliderSweep().lastSentValue(), command);
    c.stop();
    parts.clock->advance(std::chrono::milliseconds(40));
    EXPECT_EQ(c.sliderSweep().offer(command, c.now()), std::nullopt) << "equal to the last one, kept across a stop";
    EXPECT_EQ(c.zoomSweep().offer(2.005f, c.now()), std::nullopt);
    EXPECT_EQ(c.zoomSweep().offer(2.02f, c.now()), 2.02f);
}

TEST_F(LinkControllerTest, ControlStateIsTakenInAndAnchorsTheRecording) {
    auto& c = started();
    QSignalSpy states(&c, &LinkController::controlStateChanged);
    // Every length below the oldest record changes nothing.
    const Bytes full = link::controlStateFrame(link::ControlState{}).payload;
    for (std::size_t n = 0; n < 19; ++n) {
        receive(LinkFrame(Kind::controlState, Bytes(full.begin(), full.begin() + long(n))));
    }
    EXPECT_EQ(states.count(), 0);
    EXPECT_EQ(c.controlState(), std::nullopt);

    link::ControlState recording;
    recording.isRecording = true;
    recording.recordingElapsed = 10;
    receive(link::controlStateFrame(recording));
    ASSERT_TRUE(c.controlState());
    EXPECT_TRUE(c.controlState()->isRecording);
    EXPECT_EQ(c.recordStartedAt(), parts.wallTime - std::chrono::seconds(10));
    report(LinkEvent::peerDisconnected(LinkPeerID(1), "gone"));
    EXPECT_EQ(c.controlState(), std::nullopt);
    EXPECT_EQ(c.recordStartedAt(), std::nullopt);
}

// --- The video path ---

TEST_F(LinkControllerTest, FramesWaitForAKeyframeAndTheSinkIsTriedRightAfterIt) {
    withCountingDecoder();
    auto& c = started();
    receive(link::videoFormatFrame(link::VideoParameterSets{fixtures::smallHevcFixture(8, true).parameterSets}));
    ASSERT_EQ(ledger.sessions, 1);
    receive(videoFrame(false));
    receive(videoFrame(false));
    EXPECT_EQ(ledger.packets, 0);
    EXPECT_EQ(sinkAttempts(), 0u);
    receive(videoFrame(true));
    EXPECT_EQ(ledger.packets, 1);
    EXPECT_EQ(sinkAttempts(), 1u);
    EXPECT_EQ(c.framesWithoutSink(), 1u);
    receive(videoFrame(false));
    EXPECT_EQ(ledger.packets, 2);
    // Malformed payloads are dropped silently.
    receive(LinkFrame(Kind::videoFrame, Bytes{1, 2, 3}));
    receive(LinkFrame(Kind::videoFormat, Bytes{9}));
    EXPECT_EQ(ledger.packets, 2);
    EXPECT_EQ(ledger.sessions, 1);
}

TEST_F(LinkControllerTest, SinkGatingOver121FramesWithEveryStartFailing) {
    auto& c = started();
    std::vector<int> attempts;
    for (int frame = 1; frame <= 121; ++frame) {
        const auto before = sinkAttempts();
        receive(videoFrame(frame == 1));
        if (sinkAttempts() > before) attempts.push_back(frame);
    }
    EXPECT_EQ(attempts, (std::vector<int>{1, 31, 61, 91, 121}));
    Strings warnings;
    for (const auto& m : capture.sink().messages("LinkController")) {
        if (m.find("sink not ready") != std::string::npos) warnings.push_back(m);
    }
    const std::string warning = "\u26A0\uFE0E sink not ready — preview only, waiting for a camera app (";
    EXPECT_EQ(warnings, (Strings{warning + "1 frames)", warning + "61 frames)", warning + "121 frames)"}));
    EXPECT_FALSE(c.isStreamingVideo());
    EXPECT_EQ(c.framesWithoutSink(), 121u);
}

TEST_F(LinkControllerTest, TheSinkOpensFeedsAndStaysOpenAcrossADisconnectUntilStop) {
    withCamera();
    auto& c = started();
    receive(videoFrame(true));
    ASSERT_TRUE(c.isStreamingVideo());
    EXPECT_EQ(c.lines().front(), "◉ virtual camera feed opened");
    EXPECT_EQ(c.framesWithoutSink(), 0u);
    c.showDecodedFrame(decodedFrame(c.videoEpoch()));
    EXPECT_EQ(parts.cameraBus->queue(21)->getCount(), 1);
    EXPECT_TRUE(c.preview()->hasFrames());

    const auto attempts = sinkAttempts();
    receive(videoFrame(false));
    EXPECT_EQ(sinkAttempts(), attempts) << "no gate ticks while the sink is open";
    report(LinkEvent::peerDisconnected(LinkPeerID(1), "gone"));
    EXPECT_TRUE(c.isStreamingVideo());
    EXPECT_TRUE(c.sink().isRunning());
    EXPECT_FALSE(c.preview()->hasFrames());
    c.setPath(link::LinkPath::usb);
    EXPECT_TRUE(c.sink().isRunning()) << "a path change keeps the camera open";
    c.stop();
    EXPECT_FALSE(c.isStreamingVideo());
    EXPECT_FALSE(c.sink().isRunning());
}

TEST_F(LinkControllerTest, ALostSinkIsReopenedFromTheNextAcceptedFrame) {
    withCamera();
    auto& c = started();
    receive(videoFrame(true));
    ASSERT_TRUE(c.isStreamingVideo());
    parts.cameraBus->queue(21)->invalidate();
    c.showDecodedFrame(decodedFrame(c.videoEpoch()));  // the writer finds its stream lost
    ASSERT_FALSE(c.sink().isRunning());
    parts.cameraBus->queues[21] = std::make_shared<cm::SimpleQueue>(8);
    c.showDecodedFrame(decodedFrame(c.videoEpoch()));
    EXPECT_FALSE(c.isStreamingVideo());
    receive(videoFrame(false));
    EXPECT_TRUE(c.isStreamingVideo());
    EXPECT_TRUE(c.sink().isRunning());
    EXPECT_EQ(c.lines().front(), "◉ virtual camera feed opened");
}

TEST_F(LinkControllerTest, PicturesOfAnOlderEpochAreDropped) {
    withCamera();
    auto& c = started();
    receive(videoFrame(true));
    const VideoEpoch old = c.videoEpoch();
    EXPECT_EQ(c.decoder().videoEpoch(), old);
    const struct {
        const char* what;
        std::function<void()> reset;
    } resets[] = {
        {"a disconnect", [&] { report(LinkEvent::peerDisconnected(LinkPeerID(1), "gone")); }},
        {"a path change", [&] { c.setPath(c.path() == link::LinkPath::usb ? link::LinkPath::wifi : link::LinkPath::usb); }},
        {"resetVideo", [&] { c.resetVideo(); }},
    };
    for (const auto& r : resets) {
        SCOPED_TRACE(r.what);
        const VideoEpoch before = c.videoEpoch();
        r.reset();
        EXPECT_GT(c.videoEpoch(), before);
        EXPECT_EQ(c.decoder().videoEpoch(), c.videoEpoch());
        c.showDecodedFrame(decodedFrame(before));
        EXPECT_FALSE(c.preview()->hasFrames());
        c.showDecodedFrame(decodedFrame(c.videoEpoch()));
        EXPECT_TRUE(c.preview()->hasFrames());
    }
}

TEST_F(LinkControllerTest, DecodedFramesTakeTheRotatorThenAUiTask) {
    auto& c = started();
    c.setOutputRotation(OutputRotation::rotatedRight);
    auto handler = c.decodedFrameHandler();
    std::thread([&] { handler(decodedFrame(c.videoEpoch(), 64, 48)); }).join();
    for (int i = 0; i < 500 && !c.preview()->hasFrames(); ++i) {
        runUiTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(c.preview()->hasFrames());
    EXPECT_DOUBLE_EQ(c.preview()->frameAspect(), 48.0 / 64.0);
}

TEST_F(LinkControllerTest, AFrameDecodedAfterTheControllerIsGoneHasNoEffect) {
    auto& c = started();
    auto handler = c.decodedFrameHandler();
    auto frame = decodedFrame(c.videoEpoch());
    controller.reset();
    handler(frame);
    runUiTasks();
    EXPECT_EQ(frame.use_count(), 1) << "nothing kept it";
}

// --- Trust on first use ---

TEST_F(LinkControllerTest, APhoneWithAnUnknownKeyWaitsForTheUser) {
    const auto pending = PendingApproval{LinkPeerID(1), "Phone", phoneIdentity().fingerprint()};
    const struct {
        const char* what;
        std::function<void(LinkController&, LinkControllerTest&)> act;
        std::optional<PendingApproval> after;
        Strings calls;
    } cases[] = {
        {"approve", [](LinkController& c, LinkControllerTest&) { c.approvePending(); }, std::nullopt,
         {"approvePendingPeer peer#1", "(done)"}},
        {"deny", [](LinkController& c, LinkControllerTest&) { c.denyPending(); }, std::nullopt,
         {"denyPendingPeer peer#1", "(done)"}},
        {"established", [](LinkController&, LinkControllerTest& t) {
             t.report(LinkEvent::sessionEstablished(LinkPeerID(1), "Phone"));
         }, std::nullopt, {"send hello", "send streamConfig"}},
        {"another peer established", [](LinkController&, LinkControllerTest& t) {
             t.report(LinkEvent::sessionEstablished(LinkPeerID(2), "Other"));
         }, pending, {"send hello", "send streamConfig"}},
        {"disconnected", [](LinkController&, LinkControllerTest& t) {
             t.report(LinkEvent::peerDisconnected(LinkPeerID(1), "denied"));
         }, std::nullopt, {}},
        {"another peer disconnected", [](LinkController&, LinkControllerTest& t) {
             t.report(LinkEvent::peerDisconnected(LinkPeerID(3), "gone"));
         }, pending, {}},
        {"stop", [](LinkController& c, LinkControllerTest&) { c.stop(); }, std::nullopt, {"stop", "(done)"}},
        {"a path change", [](LinkController& c, LinkControllerTest&) { c.setPath(link::LinkPath::wifi); }, std::nullopt,
         {"stop", "setReceiveLivenessEnabled true", "discover wifi", "(done)"}},
        {"a format change", [](LinkController& c, LinkControllerTest&) { c.setFrameRate(link::StreamFrameRate::fps60); },
         pending, {"send streamConfig"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        parts = TestServices{};
        auto& controller = started();
        QSignalSpy changes(&controller, &LinkController::pendingApprovalChanged);
        const Strings lines = controller.lines();
        report(LinkEvent::approvalRequired(LinkPeerID(1), phoneIdentity()));
        EXPECT_EQ(controller.pendingApproval(), pending);
        EXPECT_EQ(controller.lines(), lines) << "no line of its own";
        EXPECT_EQ(changes.count(), 1);
        c.act(controller, *this);
        settle();
        EXPECT_EQ(controller.pendingApproval(), c.after);
        EXPECT_EQ(parts.link->callTexts(), c.calls);
        this->controller.reset();
        runUiTasks();
    }
}

TEST_F(LinkControllerTest, ApproveAndDenyWithNothingPendingDoNothing) {
    auto& c = started();
    c.approvePending();
    c.denyPending();
    settle();
    EXPECT_TRUE(parts.link->calls.empty());
}

TEST_F(LinkControllerTest, TheTrustStoreAndIdentityReachTheLink) {
    parts.trustStore = std::make_shared<link::UserDefaultsTrustStore>(parts.defaults);
    auto& c = make();
    EXPECT_EQ(parts.trustStoreGiven, parts.trustStore);
    EXPECT_EQ(parts.displayNameGiven, "Mac");
    EXPECT_EQ(c.fingerprint(), parts.identity.fingerprint());
    controller.reset();

    // A keychain that cannot be read: a fresh key for this run, and the app still links.
    parts.identityFails = true;
    auto& fresh = make();
    EXPECT_NE(fresh.fingerprint(), parts.identity.fingerprint());
    EXPECT_EQ(fresh.fingerprint().size(), 19u);
    fresh.start();
    settle();
    EXPECT_EQ(parts.link->callTexts().back(), "(done)");
}

TEST(ProductionServices, PassTheTrustStoreOverTheStandardDefaults) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvane-services-" + std::to_string(::getpid()));
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    const AppServices services = productionServices();
    if (previous) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    auto* file = dynamic_cast<defaults::JsonFileDefaults*>(services.standardDefaults.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), dir / "OrvaneCam" / "defaults.json");
    EXPECT_EQ(services.defaults, services.standardDefaults);
    ASSERT_TRUE(std::dynamic_pointer_cast<link::UserDefaultsTrustStore>(services.trustStore));
    services.trustStore->trust(phoneIdentity());
    EXPECT_TRUE(services.standardDefaults->object(link::UserDefaultsTrustStore::key));
    EXPECT_TRUE(services.makeLink);
    EXPECT_TRUE(services.loadIdentity);
    std::filesystem::remove_all(dir);
}

// --- What a stop or a path change clears ---

TEST_F(LinkControllerTest, StopAndAPathChangeForgetTheOldPhone) {
    const struct {
        const char* what;
        std::function<void(LinkController&)> act;
    } cases[] = {
        {"stop", [](LinkController& c) { c.stop(); }},
        {"a path change", [](LinkController& c) { c.setPath(link::LinkPath::usb); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        parts = TestServices{};
        auto& controller = started();
        report(LinkEvent::peerConnected(LinkPeerID(1), "Phone", "connected via usb"));
        report(LinkEvent::peerIdentified(LinkPeerID(1), phoneIdentity()));
        receive(link::controlCapableFrame());
        receive(link::controlStateFrame(link::ControlState{}));
        c.act(controller);
        settle();
        EXPECT_FALSE(controller.isControlCapable());
        EXPECT_EQ(controller.controlState(), std::nullopt);
        EXPECT_EQ(controller.peer(), std::nullopt);
        if (!controller.isDiscovering()) controller.start();
        settle();
        parts.link->clearCalls();
        // The next phone's controlCapable is answered, and its session files no old fingerprint.
        receive(link::controlCapableFrame());
        EXPECT_EQ(parts.link->sentKinds(), Strings{"controlSubscribe"});
        report(LinkEvent::sessionEstablished(LinkPeerID(2), "Next"));
        EXPECT_FALSE(controller.roster().fingerprints.contains("Next"));
        this->controller.reset();
        runUiTasks();
    }
}

// --- Bad input from the phone ---

TEST_F(LinkControllerTest, MalformedTextPayloadsAreLoggedCappedAndChangeNothingElse) {
    auto& c = started();
    receive(LinkFrame(Kind::hello, Bytes{'i', 0, 'P'}));
    EXPECT_EQ(c.lines().front(), "← hello " + std::string("i\0P", 3));
    receive(LinkFrame(Kind::hello, Bytes{'i', 0xFF, 'P'}));
    EXPECT_EQ(c.lines().front(), "← hello ");
    receive(LinkFrame(Kind::pong, Bytes{0xED, 0xA0, 0x80}));  // a surrogate is not UTF-8
    EXPECT_EQ(c.lines().front(), "← pong ");

    const std::size_t huge = 64 * 1024 * 1024;
    receive(LinkFrame(Kind::ping, Bytes(huge, 'z')));
    EXPECT_EQ(c.lines()[1], "← ping " + std::string(193, 'z') + "…");
    EXPECT_EQ(c.lines()[0], "→ pong pong from Mac");
    receive(LinkFrame(Kind::hello, Bytes(huge, 0xFF)));
    EXPECT_EQ(c.lines().front(), "← hello ");
    report(LinkEvent::state(std::string(huge, 's')));
    EXPECT_EQ(c.lines().front().size(), 200 + std::string_view("…").size());
    for (const auto& line : c.lines()) EXPECT_LE(line.size(), 200u * 4 + 3);
    EXPECT_EQ(c.peer(), std::nullopt);
    EXPECT_FALSE(c.isControlCapable());
}

}  // namespace
}  // namespace orvane::app
