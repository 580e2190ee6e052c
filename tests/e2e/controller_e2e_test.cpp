// The app's controller end to end with real parts only: orvane-phone's synthetic camera
// → the real LinkController (OrvaneLink on the real network layer, the trust store over
// its settings file, decoder, rotator, sink writer) → orvanecam-extension →
// orvane-camera-view, which reads the phone's frame counter back from the pixels. The
// phone and the controller run in the namespaces of tests/net/with-netns.sh; the
// extension and the viewer share a private runtime directory.

#include "e2e_program.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace orvane::e2e {
namespace {

using json = nlohmann::json;

// The namespaces, a runtime directory with the extension serving its camera bus, a
// settings file, and the phone.
class ControllerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        macNs = env("MAC_NS");
        phoneNs = env("PHONE_NS");
        macBus = env("MAC_BUS");
        phoneBus = env("PHONE_BUS");
        if (macNs.empty() || phoneNs.empty() || macBus.empty() || phoneBus.empty()) {
            GTEST_FAIL() << "run under tests/net/with-netns.sh";
        }
        char pattern[] = "/tmp/orvane-controller-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        runtimeEnv = "XDG_RUNTIME_DIR=" + dir.string();
        extension = std::make_unique<Program>(
            Program::Spec{"extension", {"/usr/bin/env", runtimeEnv, ORVANECAM_EXTENSION_BIN}, "", ""});
        for (int i = 0; i < 500 && !connectable(dir / "orvanecam" / "camera-bus.sock"); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(connectable(dir / "orvanecam" / "camera-bus.sock")) << extension->transcript(20);
        startPhone();
    }
    void TearDown() override {
        if (phone) phone->stop(SIGTERM);
        if (extension) extension->stop(SIGTERM);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    void startPhone() {
        phone = std::make_unique<Program>(Program::Spec{
            "phone", {ORVANE_PHONE_BIN, "--name", "E2E Phone", "--classify", "usbB=wiredEthernet,wlB=wifi"}, phoneNs,
            phoneBus});
        const auto line = phone->next(Program::Channel::err, lineStartsWith("orvane-phone: fingerprint "), 20s);
        ASSERT_TRUE(line) << phone->transcript(20);
        phoneFingerprint = line->substr(std::strlen("orvane-phone: fingerprint "), 19);
    }
    std::unique_ptr<Program> dialer() {
        return std::make_unique<Program>(
            Program::Spec{"controller_dialer",
                          {ORVANE_CONTROLLER_DIALER_BIN, "--settings", (dir / "defaults.json").string(), "--runtime-dir",
                           dir.string(), "--classify", "usbA=wiredEthernet,wlA=wifi"},
                          macNs,
                          macBus});
    }
    // Reads frames on the virtual camera: every one at the size, with a counter that
    // moves forward (the picture turned by `turns`).
    void expectIncreasingCounters(const std::string& size, int turns, const Program& feeding) {
        Program viewer({"viewer",
                        {"/usr/bin/env", runtimeEnv, ORVANE_CAMERA_VIEW_BIN, "--each", "--frames", "45",
                         "--read-counter", std::to_string(turns)},
                        "",
                        ""});
        const auto end = viewer.nextLine(event("end"), 30s);
        ASSERT_TRUE(end) << viewer.transcript(20) << feeding.transcript(20);
        SCOPED_TRACE(viewer.transcript(20));
        e2e::expectIncreasingCounters(viewer.lines(), size);
    }

    std::string macNs, phoneNs, macBus, phoneBus, runtimeEnv, phoneFingerprint;
    std::filesystem::path dir;
    std::unique_ptr<Program> extension, phone;
};

// The pending approval as the dialer last reported it: the phone's name and fingerprint,
// or absent ("pending none" or nothing yet).
std::optional<std::string> lastPending(const Program& p) {
    std::optional<std::string> last;
    for (const auto& line : p.lines()) {
        if (line == "pending none") last.reset();
        else if (line.starts_with("pending ")) last = line;
    }
    return last;
}

TEST_F(ControllerE2E, FirstContactAsksThenStreamsTurnsAndReopensAtANewSize) {
    auto mac = dialer();
    const auto pending = mac->nextLine(lineStartsWith("pending E2E Phone ["), 40s);
    ASSERT_TRUE(pending) << mac->transcript(30) << phone->transcript(20);
    EXPECT_EQ(*pending, "pending E2E Phone [" + phoneFingerprint + "]");
    // Nothing reaches the camera while the user has not answered, however long.
    const auto cursor = mac->cursor();
    EXPECT_FALSE(mac->nextLine(
        [](const std::string& l) { return l.starts_with("streaming") || l.starts_with("line session established"); },
        30s))
        << mac->transcript(30);
    // The question stands until the user answers it: the waiting phone was neither
    // dropped nor asked about again under another connection.
    mac->seek(cursor);
    EXPECT_FALSE(mac->nextLine(lineIs("pending none"), 0s)) << mac->transcript(30);
    EXPECT_EQ(lastPending(*mac), *pending);
    mac->seek(mac->lines().size());

    mac->type("approve");
    ASSERT_TRUE(mac->nextLine(lineStartsWith("line session established with E2E Phone"), 30s)) << mac->transcript(30);
    ASSERT_TRUE(mac->nextLine(lineIs("streaming true"), 30s)) << mac->transcript(30);
    expectIncreasingCounters("1280x720", 0, *mac);

    mac->type("rotate 90");
    ASSERT_TRUE(mac->nextLine(lineIs("line output rotation → Rotated Right"), 5s)) << mac->transcript(30);
    expectIncreasingCounters("720x1280", 1, *mac);

    // A new size while streaming: the sink closes and reopens at the new size.
    mac->type("resolution hd1080");
    ASSERT_TRUE(mac->nextLine(lineIs("streaming false"), 10s)) << mac->transcript(30);
    ASSERT_TRUE(mac->nextLine(lineIs("streaming true"), 30s)) << mac->transcript(30);
    expectIncreasingCounters("1080x1920", 1, *mac);

    // The phone goes away: the disconnect line, the camera keeps serving, no crash.
    EXPECT_EQ(phone->stop(SIGTERM), 0) << phone->transcript(20);
    ASSERT_TRUE(mac->nextLine(
        [](const std::string& l) {
            return l.starts_with("line disconnected: ") && l.ends_with(" — holding the virtual camera open");
        },
        30s))
        << mac->transcript(30);
    // The virtual camera stays open (the sink stream stays started until the user stops
    // the link), so a camera client still finds and starts it.
    {
        Program viewer({"viewer", {"/usr/bin/env", runtimeEnv, ORVANE_CAMERA_VIEW_BIN, "--seconds", "2"}, "", ""});
        ASSERT_TRUE(viewer.nextLine(event("started"), 10s)) << viewer.transcript(20);
        EXPECT_EQ(viewer.wait(10s), 0) << viewer.transcript(20);
    }
    // Stopping closes the sink; the extension's own colour bars then reach the client.
    mac->type("stop");
    ASSERT_TRUE(mac->nextLine(lineIs("streaming false"), 10s)) << mac->transcript(30);
    Program viewer({"viewer", {"/usr/bin/env", runtimeEnv, ORVANE_CAMERA_VIEW_BIN, "--frames", "10"}, "", ""});
    ASSERT_TRUE(viewer.nextLine(event("end"), 20s)) << viewer.transcript(20);
    EXPECT_EQ(viewer.wait(5s), 0) << viewer.transcript(20);
    mac->type("quit");
    EXPECT_EQ(mac->wait(20s), 0) << mac->transcript(30);
}

TEST_F(ControllerE2E, AnApprovedPhoneLinksWithoutAskingNextTime) {
    {
        auto mac = dialer();
        ASSERT_TRUE(mac->nextLine(lineStartsWith("pending E2E Phone ["), 40s)) << mac->transcript(30);
        mac->type("approve");
        ASSERT_TRUE(mac->nextLine(lineIs("streaming true"), 40s)) << mac->transcript(30);
        mac->type("quit");
        EXPECT_EQ(mac->wait(20s), 0) << mac->transcript(30);
    }
    auto again = dialer();
    const auto established = again->nextLine(lineStartsWith("line session established with E2E Phone"), 40s);
    ASSERT_TRUE(established) << again->transcript(30);
    for (const auto& line : again->lines()) EXPECT_FALSE(line.starts_with("pending E2E")) << line;
    ASSERT_TRUE(again->nextLine(lineIs("streaming true"), 30s)) << again->transcript(30);
    again->type("quit");
    EXPECT_EQ(again->wait(20s), 0) << again->transcript(30);
}

TEST_F(ControllerE2E, ADeniedPhoneIsNotDialedAgainUntilDiscoveryRestarts) {
    auto mac = dialer();
    ASSERT_TRUE(mac->nextLine(lineStartsWith("pending E2E Phone ["), 40s)) << mac->transcript(30);
    mac->type("deny");
    ASSERT_TRUE(mac->nextLine(lineStartsWith("line disconnected: denied"), 10s)) << mac->transcript(30);
    EXPECT_FALSE(mac->nextLine(
        [](const std::string& l) { return l.starts_with("pending E2E") || l.starts_with("line connected to"); }, 15s))
        << mac->transcript(30);
    mac->type("stop");
    mac->type("start");
    ASSERT_TRUE(mac->nextLine(lineStartsWith("pending E2E Phone ["), 40s)) << mac->transcript(30);
    mac->type("quit");
    EXPECT_EQ(mac->wait(20s), 0) << mac->transcript(30);
}

}  // namespace
}  // namespace orvane::e2e
