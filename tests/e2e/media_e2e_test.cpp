// The whole media path without the UI: orvane-phone's synthetic camera → link →
// media_dialer (decoder, rotator, sink writer) → orvanecam-extension →
// orvane-camera-view, which reads the phone's frame counter back from the pixels
// it receives. The extension and the viewer share a private runtime directory;
// the phone and the dialer run in the namespaces of tests/net/with-netns.sh.

#include "e2e_program.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace orvane::e2e {
namespace {

using json = nlohmann::json;

struct Row {
    int width, height, rotation;
};

TEST(MediaE2E, PhoneReachesTheCameraClientTurnedAndIntact) {
    const auto macNs = env("MAC_NS"), phoneNs = env("PHONE_NS"), macBus = env("MAC_BUS"), phoneBus = env("PHONE_BUS");
    if (macNs.empty() || phoneNs.empty() || macBus.empty() || phoneBus.empty()) {
        GTEST_FAIL() << "run under tests/net/with-netns.sh";
    }
    char pattern[] = "/tmp/orvane-media-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path runtimeDir = pattern;
    const std::string runtimeEnv = "XDG_RUNTIME_DIR=" + runtimeDir.string();

    Program extension({"extension", {"/usr/bin/env", runtimeEnv, ORVANECAM_EXTENSION_BIN}, "", ""});
    for (int i = 0; i < 500 && !connectable(runtimeDir / "orvanecam" / "camera-bus.sock"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(connectable(runtimeDir / "orvanecam" / "camera-bus.sock")) << extension.transcript(20);
    Program phone({"phone",
                   {ORVANE_PHONE_BIN, "--name", "E2E Phone", "--classify", "usbB=wiredEthernet,wlB=wifi"},
                   phoneNs,
                   phoneBus});

    // Every size the phone is asked for, in every rotation: a quarter turn swaps the sides.
    const Row rows[] = {{1280, 720, 0},  {1280, 720, 90},  {1280, 720, 180},  {1280, 720, 270},
                        {1920, 1080, 0}, {1920, 1080, 90}, {1920, 1080, 180}, {1920, 1080, 270}};
    for (const Row& row : rows) {
        const int turns = row.rotation / 90;
        const bool swapped = turns % 2 == 1;
        const std::string size = swapped ? fmt::format("{}x{}", row.height, row.width)
                                         : fmt::format("{}x{}", row.width, row.height);
        SCOPED_TRACE(fmt::format("{}x{} turned {}", row.width, row.height, row.rotation));

        Program dialer({"media_dialer",
                        {ORVANE_MEDIA_DIALER_BIN, "--path", "usb", "--stream-config",
                         fmt::format("{}x{}@30", row.width, row.height), "--rotation", std::to_string(row.rotation),
                         "--runtime-dir", runtimeDir.string(), "--classify", "usbA=wiredEthernet,wlA=wifi"},
                        macNs,
                        macBus});
        const auto dump = [&](const Program& p) { return p.transcript(20); };
        ASSERT_TRUE(dialer.nextLine(lineIs("writer started " + size), 30s)) << dump(dialer) << dump(phone);
        ASSERT_TRUE(dialer.nextLine(lineIs("enqueued 30"), 10s)) << dump(dialer);

        Program viewer({"viewer",
                        {"/usr/bin/env", runtimeEnv, ORVANE_CAMERA_VIEW_BIN, "--each", "--frames", "45",
                         "--read-counter", std::to_string(turns)},
                        "",
                        ""});
        const auto end = viewer.nextLine(event("end"), 20s);
        ASSERT_TRUE(end) << dump(viewer) << dump(dialer);
        EXPECT_EQ(viewer.wait(5s), 0) << dump(viewer);
        // The viewer's own summary says the same: no damaged picture, no step back, no gap.
        const auto summary = *parseEvent(*end);
        EXPECT_EQ(summary["counter"].value("unreadable", -1), 0) << *end;
        EXPECT_EQ(summary["counter"].value("notIncreasing", -1), 0) << *end;
        EXPECT_EQ(summary.value("gaps", -1), 0) << *end;

        // From the first picture that carries a readable counter on, every frame has the
        // turned size, a readable counter that moves forward, and the next sequence number.
        std::optional<int> lastCounter;
        std::optional<std::uint64_t> lastSequence;
        int readable = 0;
        for (const auto& line : viewer.lines()) {
            const auto e = parseEvent(line);
            if (!e || e->value("event", "") != "frame") continue;
            const json counter = (*e)["counter"];
            if (!lastCounter && counter.is_null()) continue;
            const std::string frame = fmt::format("frame {}", e->value("n", 0));
            EXPECT_EQ(fmt::format("{}x{}", e->value("width", 0), e->value("height", 0)), size) << frame;
            ASSERT_TRUE(counter.is_number()) << frame << ": a damaged picture after a clean one";
            const int value = counter.get<int>();
            if (lastCounter) {
                EXPECT_GT(value, *lastCounter) << frame;
            }
            lastCounter = value;
            ++readable;
            ASSERT_TRUE((*e)["sequence"].is_number()) << frame;
            const auto sequence = (*e)["sequence"].get<std::uint64_t>();
            if (lastSequence) {
                EXPECT_EQ(sequence, *lastSequence + 1) << frame;
            }
            lastSequence = sequence;
        }
        EXPECT_GE(readable, 30) << dump(viewer);
        EXPECT_EQ(dialer.stop(SIGTERM), 0) << dump(dialer);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(phone.stop(SIGTERM), 0) << phone.transcript(20);
    extension.stop(SIGTERM);
    std::filesystem::remove_all(runtimeDir);
}

}  // namespace
}  // namespace orvane::e2e
