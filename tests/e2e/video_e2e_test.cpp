// The phone's video over a real link: orvane-link (the dialer, in the "mac"
// namespace) sends a stream format once the session is established, and the
// phone answers with controlCapable, then a videoFormat frame and video frames
// of that format, the first of them a keyframe, while still answering pings.
// Run under tests/net/with-netns.sh, like the link tests.

#include "e2e_program.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>

namespace orvane::e2e {
namespace {

using json = nlohmann::json;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Bytes of a received frame's payload_hex.
std::vector<std::uint8_t> payload(const json& e) {
    const std::string hex = e["frame"].value("payload_hex", "");
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

LineMatch receivedKind(std::string kind) {
    return event("received", [kind = std::move(kind)](const json& e) { return e["frame"].value("kind", "") == kind; });
}

TEST(VideoE2E, PhoneStreamsTheFormatTheDialerAsksFor) {
    const auto macNs = env("MAC_NS"), phoneNs = env("PHONE_NS"), macBus = env("MAC_BUS"), phoneBus = env("PHONE_BUS");
    if (macNs.empty() || phoneNs.empty() || macBus.empty() || phoneBus.empty()) {
        GTEST_FAIL() << "run under tests/net/with-netns.sh";
    }
    Program phone({"phone",
                   {ORVANE_PHONE_BIN, "--name", "E2E Phone", "--classify", "usbB=wiredEthernet,wlB=wifi"},
                   phoneNs,
                   phoneBus});
    Program dialer({"dialer",
                    {ORVANE_LINK_BIN, "--path", "usb", "--send-text", "liveness", "--send-stream-config",
                     "1280x720@30", "--classify", "usbA=wiredEthernet,wlA=wifi"},
                    macNs,
                    macBus});
    const auto dump = [&] {
        if (::testing::Test::HasFailure()) std::cerr << dialer.transcript(20) << phone.transcript(20);
    };

    ASSERT_TRUE(dialer.nextLine(event("sessionEstablished"), 20s)) << (dump(), "");
    const auto mark = dialer.cursor();
    EXPECT_TRUE(dialer.nextLine(receivedKind("controlCapable"), 10s));
    dialer.seek(mark);
    EXPECT_TRUE(dialer.nextLine(receivedKind("pong"), 10s)) << "pings are still answered";
    EXPECT_TRUE(phone.nextLine(lineStartsWith("streaming 720p · 30fps to peer#"), 10s));

    // The format first, then video frames; the first frame is a keyframe, and
    // every keyframe has a videoFormat frame right before it.
    dialer.seek(mark);
    const auto format = dialer.nextLine(receivedKind("videoFormat"), 20s);
    ASSERT_TRUE(format) << (dump(), "");
    const auto sets = payload(*parseEvent(*format));
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets[0], 3) << "VPS, SPS and PPS";
    dialer.seek(mark);
    std::vector<std::vector<std::uint8_t>> frames;
    bool formatBefore = false;
    std::vector<bool> formatBeforeKeyframe;
    while (frames.size() < 45) {  // a second and a half at 30 fps: two keyframes
        const auto line = dialer.nextLine(
            [](const std::string& l) { return receivedKind("videoFrame")(l) || receivedKind("videoFormat")(l); }, 10s);
        ASSERT_TRUE(line) << "video stopped after " << frames.size() << " frames" << (dump(), "");
        const auto e = *parseEvent(*line);
        if (e["frame"]["kind"] == "videoFormat") {
            formatBefore = true;
            continue;
        }
        const auto bytes = payload(e);
        ASSERT_GE(bytes.size(), 13u + 4u);
        if (bytes[0] & 1) formatBeforeKeyframe.push_back(formatBefore);
        formatBefore = false;
        frames.push_back(bytes);
    }
    EXPECT_TRUE(frames.front()[0] & 1) << "the first frame is a keyframe";
    ASSERT_GE(formatBeforeKeyframe.size(), 2u) << "a keyframe every second";
    for (const bool b : formatBeforeKeyframe) EXPECT_TRUE(b) << "a keyframe without its videoFormat frame";
    // Presentation times grow, all in the same timescale.
    const auto read = [](const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
        std::int64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
        return v;
    };
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(read(frames[i], 1, 8), read(frames[i - 1], 1, 8));
        EXPECT_EQ(read(frames[i], 9, 4), read(frames[0], 9, 4));
    }
    EXPECT_GT(read(frames[0], 9, 4), 0);

    EXPECT_EQ(dialer.stop(SIGTERM), 0);
    EXPECT_EQ(phone.stop(SIGTERM), 0);
    dump();
}

}  // namespace
}  // namespace orvane::e2e
