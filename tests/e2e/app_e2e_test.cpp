// The OrvaneCam app end to end, offscreen, with real parts only: the app object with its
// production services (OrvaneLink on the real network layer, the trust store over its
// settings file, FFmpeg, libyuv, the camera bus) and its real window, in this process;
// orvane-phone's synthetic camera in the phone's namespace of tests/net/with-netns.sh;
// the real orvanecam-extension; orvane-camera-view as the camera client, reading the
// phone's frame counter back from the pixels; and, where the private PipeWire of
// scripts/test-services runs, GStreamer's pipewiresrc reading the "Orvane" node.
//
// This process joins the mac namespace before anything else starts a thread, so every
// thread the app makes is in it; its children (extension, viewers) start there too and
// reach each other over their runtime directory.

#include "e2e_program.hpp"
// Before any Qt header: the link service has a member named emit.
#include "tools/orvane-link/tool_common.hpp"

#include "app/core/app_services.hpp"
#include "app/core/link_controller.hpp"
#include "app/ui/orvane_cam_app.hpp"
#include "tools/orvane-phone/frame_counter_pattern.hpp"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace orvane::e2e {
namespace {

using json = nlohmann::json;

// Runs the app's event loop until done() holds or the timeout passes; done().
bool pumpUntil(const std::function<bool()>& done, Timeout timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// The program's next line that matches, with the app's event loop running meanwhile.
std::optional<std::string> pumpForLine(Program& p, const LineMatch& match, Timeout timeout) {
    std::optional<std::string> line;
    pumpUntil(
        [&] {
            if (!line) line = p.nextLine(match, 0ms);
            return line.has_value();
        },
        timeout);
    return line;
}

// The program's exit status, with the app's event loop running meanwhile.
std::optional<int> pumpForExit(Program& p, Timeout timeout) {
    std::optional<int> status;
    pumpUntil([&] { return (status = p.wait(0ms)).has_value(); }, timeout);
    return status;
}

// Joins the mac namespace before Qt or the link start a thread (every later thread
// inherits it), then makes the one QApplication of the run, destroyed at its end.
class AppEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string ns = env("MAC_NS");
        if (!ns.empty()) {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) joined = true;
            if (fd >= 0) ::close(fd);
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", env("MAC_BUS").c_str(), 1);
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "test_app_e2e";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override { application.reset(); }

    static inline bool joined = false;

private:
    std::unique_ptr<QApplication> application;
};

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

class AppE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("MAC_NS").empty() || env("PHONE_NS").empty()) GTEST_FAIL() << "run under tests/net/with-netns.sh";
        ASSERT_TRUE(AppEnvironment::joined) << "could not join the mac namespace";
        char pattern[] = "/tmp/orvane-app-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        for (const char* sub : {"runtime", "config", "data"}) std::filesystem::create_directory(dir / sub);
        std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        runtimeEnv = "XDG_RUNTIME_DIR=" + (dir / "runtime").string();
        if (const auto pw = env("ORVANE_PIPEWIRE_RUNTIME_DIR"); !pw.empty()) pipewireRemote = pw + "/pipewire-0";
        startExtension();
        startPhone();
    }
    void TearDown() override {
        app.reset();
        if (phone) phone->stop(SIGTERM);
        if (extension) extension->stop(SIGTERM);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    void startExtension() {
        std::vector<std::string> argv{"/usr/bin/env", runtimeEnv};
        if (pipewireRemote) argv.push_back("PIPEWIRE_REMOTE=" + *pipewireRemote);
        argv.push_back(ORVANECAM_EXTENSION_BIN);
        extension = std::make_unique<Program>(Program::Spec{"extension", argv, "", ""});
        const auto socket = dir / "runtime" / "orvanecam" / "camera-bus.sock";
        for (int i = 0; i < 500 && !connectable(socket); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(connectable(socket)) << extension->transcript(20);
    }
    void startPhone() {
        phone = std::make_unique<Program>(Program::Spec{
            "phone", {ORVANE_PHONE_BIN, "--name", "E2E Phone", "--classify", "usbB=wiredEthernet,wlB=wifi"},
            env("PHONE_NS"), env("PHONE_BUS")});
        const auto line = phone->next(Program::Channel::err, lineStartsWith("orvane-phone: fingerprint "), 20s);
        ASSERT_TRUE(line) << phone->transcript(20);
        phoneFingerprint = line->substr(std::strlen("orvane-phone: fingerprint "), 19);
    }
    void startApp() {
        auto services = app::productionServices();
        // This process's /sys shows the root namespace's interfaces: the mac end's
        // interface types are given by name instead.
        services.makeLink = app::productionLinkFactory(tools::parseClassifier("usbA=wiredEthernet,wlA=wifi"));
        app = std::make_unique<app::ui::OrvaneCamApp>(std::move(services));
        app->show();
        QApplication::setActiveWindow(&app->window());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->window()));
    }

    template <typename T = QWidget>
    T* find(const char* name) {
        return app->window().findChild<T*>(QString::fromLatin1(name));
    }
    // The texts of the window's log view, newest first.
    std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        for (auto* label : find<QWidget>("linkLog")->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
        return texts;
    }
    bool logShows(const std::function<bool(const std::string&)>& match) {
        for (const auto& t : logTexts())
            if (match(t)) return true;
        return false;
    }
    void shot(const std::string& name) {
        std::filesystem::create_directories(ORVANE_SHOTS_DIR);
        app->window().grab().save(QString::fromStdString(std::string(ORVANE_SHOTS_DIR "/") + name + ".png"));
    }

    // A camera client reads 45 frames: from the first readable one on, every frame has the
    // size and a counter above the last one (the picture turned by `turns`).
    void expectIncreasingCounters(const std::string& size, int turns) {
        Program viewer({"viewer",
                        {"/usr/bin/env", runtimeEnv, ORVANE_CAMERA_VIEW_BIN, "--each", "--frames", "45",
                         "--read-counter", std::to_string(turns)},
                        "",
                        ""});
        ASSERT_TRUE(pumpForLine(viewer, event("end"), 40s)) << viewer.transcript(20) << phone->transcript(10);
        SCOPED_TRACE(viewer.transcript(20));
        e2e::expectIncreasingCounters(viewer.lines(), size);
    }

    // GStreamer's pipewiresrc on the extension's "Orvane" node, ten frames in BGRA into a
    // file; the counters read from them. Empty when the private PipeWire is not there.
    std::vector<std::optional<std::uint16_t>> pipewireCounters(int width, int height, int turns) {
        if (!pipewireRemote) return {};
        const std::string remote = "PIPEWIRE_REMOTE=" + *pipewireRemote;
        // The node of this test's extension (other tests publish theirs under the same name).
        std::optional<std::string> serial;
        pumpUntil(
            [&] {
                if (serial) return true;
                Program dump({"pw-dump", {"/usr/bin/env", remote, "pw-dump"}, "", ""});
                if (pumpForExit(dump, 10s) != 0) return false;
                std::string text;
                for (const auto& l : dump.lines()) text += l + "\n";
                const auto objects = json::parse(text, nullptr, false);
                if (!objects.is_array()) return false;
                auto props = [](const json& o) { return o.value("info", json::object()).value("props", json::object()); };
                std::optional<int> client;
                for (const auto& o : objects)
                    if (o.value("type", "") == "PipeWire:Interface:Client" &&
                        props(o).value("application.process.id", -1) == extension->pid())
                        client = o.value("id", -1);
                for (const auto& o : objects)
                    if (client && o.value("type", "") == "PipeWire:Interface:Node" &&
                        props(o).value("client.id", -1) == *client && props(o).value("node.description", "") == "Orvane")
                        serial = props(o)["object.serial"].dump();
                return serial.has_value();
            },
            30s);
        EXPECT_TRUE(serial) << "no \"Orvane\" node of this test's extension in PipeWire";
        if (!serial) return {};
        const auto file = dir / "pipewiresrc.raw";
        Program gst({"gst-launch",
                     {"/usr/bin/env", remote, "GST_DEBUG=0", "gst-launch-1.0", "-q", "pipewiresrc",
                      "target-object=" + *serial, "num-buffers=10", "!",
                      fmt::format("video/x-raw,format=BGRA,width={},height={}", width, height), "!", "filesink",
                      "location=" + file.string()},
                     "",
                     ""});
        EXPECT_EQ(pumpForExit(gst, 60s), 0) << gst.transcript(20);
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t frameSize = 4 * std::size_t(width) * std::size_t(height);
        EXPECT_EQ(bytes.size(), 10 * frameSize);
        std::vector<std::optional<std::uint16_t>> counters;
        for (std::size_t at = 0; at + frameSize <= bytes.size(); at += frameSize)
            counters.push_back(
                tools::FrameCounterPattern::readBGRA(bytes.data() + at, 4 * width, width, height, turns));
        return counters;
    }

    std::filesystem::path dir;
    std::string runtimeEnv, phoneFingerprint;
    std::optional<std::string> pipewireRemote;
    std::unique_ptr<Program> extension, phone;
    std::unique_ptr<app::ui::OrvaneCamApp> app;
};

TEST_F(AppE2E, ApproveInTheWindowStreamTurnSurviveAnExtensionRestartAndAPhoneThatGoes) {
    startApp();
    app::LinkController& link = app->link();

    // First contact: the window asks, and the user clicks "Approve".
    QPushButton* approve = nullptr;
    ASSERT_TRUE(pumpUntil(
        [&] {
            approve = find<QPushButton>("approvePeer");
            return approve && approve->isVisible();
        },
        60s))
        << phone->transcript(20);
    EXPECT_EQ(find<QLabel>("approvalPrompt")->text().toStdString(),
              "Approve \"E2E Phone\" [" + phoneFingerprint + "]?");
    shot("app_e2e_approval");
    QTest::mouseClick(approve, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return link.isStreamingVideo(); }, 40s)) << phone->transcript(20);
    EXPECT_FALSE(find<QWidget>("approvalRow")->isVisible());
    expectIncreasingCounters("1280x720", 0);
    shot("app_e2e_streaming");

    // A real PipeWire consumer reads the same counters from the "Orvane" node.
    if (pipewireRemote) {
        const auto counters = pipewireCounters(1280, 720, 0);
        EXPECT_EQ(counters.size(), 10u);
        std::printf("pipewiresrc read %zu frames from the \"Orvane\" node\n", counters.size());
        std::optional<int> last;
        for (const auto& c : counters) {
            ASSERT_TRUE(c) << "pipewiresrc got a frame without a readable counter";
            if (last) {
                EXPECT_GT(int(*c), *last);
            }
            last = *c;
        }
    }

    // Ctrl+Alt+R, the menu's shortcut, turns the output a quarter to the right.
    QTest::keyClick(&app->window(), Qt::Key_R, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_TRUE(pumpUntil([&] { return link.outputRotation() == app::OutputRotation::rotatedRight; }, 5s));
    expectIncreasingCounters("720x1280", 1);
    shot("app_e2e_turned");

    // The extension dies and comes back: the app reopens the sink on a later frame.
    EXPECT_EQ(extension->stop(SIGKILL), 128 + SIGKILL);
    // The writer finds its queue gone on the next frame and the feed counts as closed.
    ASSERT_TRUE(pumpUntil([&] { return !link.isStreamingVideo(); }, 20s));
    startExtension();
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto texts = logTexts();
            return link.isStreamingVideo() && !texts.empty() && texts.front() == "◉ virtual camera feed opened";
        },
        30s))
        << extension->transcript(20);
    expectIncreasingCounters("720x1280", 1);

    // The phone goes away: the window shows the disconnect line, the app holds the virtual
    // camera open, and the camera client keeps receiving: the extension's own colour bars
    // (no counter) once the sink has been quiet for a second.
    Program viewer({"viewer", {"/usr/bin/env", runtimeEnv, ORVANE_CAMERA_VIEW_BIN, "--each", "--read-counter", "1"}, "", ""});
    ASSERT_TRUE(pumpForLine(viewer, event("frame"), 20s)) << viewer.transcript(20);
    EXPECT_EQ(phone->stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return logShows([](const std::string& t) {
                return t.starts_with("disconnected: ") && t.ends_with(" — holding the virtual camera open");
            });
        },
        40s));
    shot("app_e2e_disconnected");
    EXPECT_TRUE(link.isStreamingVideo()) << "the app let go of the virtual camera";
    ASSERT_TRUE(pumpForLine(viewer, event("frame", [](const json& e) { return e["counter"].is_null(); }), 20s))
        << viewer.transcript(20);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(pumpForLine(viewer, event("frame", [](const json& e) { return e["counter"].is_null(); }), 10s))
            << viewer.transcript(20);
    }
    for (const auto& line : viewer.lines()) {
        const auto e = parseEvent(line);
        EXPECT_FALSE(e && e->value("event", "") == "lost") << line;
    }
}

}  // namespace
}  // namespace orvane::e2e
