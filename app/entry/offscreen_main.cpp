// orvanecam-offscreen: the OrvaneCam app (its production services, its window) on Qt's
// offscreen platform, for a machine without a display. What the window would show it
// prints, and it saves grabs of the window as PNG files.
//
//   orvanecam-offscreen --shots DIR [--approve FINGERPRINT] [--seconds S]
//
//   --shots DIR         where the grabs go: window-approval.png when a phone asks to be
//                       approved, window-streaming.png a few seconds into the video,
//                       window-end.png when the run ends
//   --approve FP        clicks the window's "Approve" when the phone asking has this
//                       fingerprint (XXXX-XXXX-XXXX-XXXX); any other phone's question is
//                       left unanswered, as nobody can see it
//   --seconds S         ends the run after S seconds (default: at SIGINT or SIGTERM)
//
// Prints "line <text>" for each status line, "pending <name> [<fingerprint>]",
// "approved <name>", "streaming true|false" and "saved <path>".

// Before any Qt header: the link service has a member named emit.
#include "tools/orvane-link/tool_common.hpp"

#include "app/core/app_services.hpp"
#include "app/core/link_controller.hpp"
#include "app/ui/orvane_cam_app.hpp"

#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using namespace orvane;

namespace {

void print(std::string_view line) { tools::printLine(stdout, line); }

struct Options {
    std::filesystem::path shots;
    std::optional<std::string> approve;
    std::optional<double> seconds;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) throw tools::UsageError(fmt::format("{} needs a value", tools::terminalText(arg)));
        const std::string_view value = argv[++i];
        if (arg == "--shots") {
            o.shots = std::string(value);
        } else if (arg == "--approve") {
            o.approve = tools::fingerprintText(value);
            if (!o.approve)
                throw tools::UsageError(fmt::format("--approve: \"{}\" is not a fingerprint XXXX-XXXX-XXXX-XXXX",
                                                    tools::terminalText(value)));
        } else if (arg == "--seconds") {
            double s = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
            if (ec != std::errc() || end != value.data() + value.size() || !(s > 0))
                throw tools::UsageError("--seconds takes a positive number");
            o.seconds = s;
        } else {
            throw tools::UsageError(fmt::format("unknown option {}", tools::terminalText(arg)));
        }
    }
    if (o.shots.empty()) throw tools::UsageError("--shots is needed");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
        std::filesystem::create_directories(options.shots);
    } catch (const tools::UsageError& e) {
        fmt::print(stderr, "orvanecam-offscreen: {}\n"
                           "usage: orvanecam-offscreen --shots DIR [--approve FINGERPRINT] [--seconds S]\n",
                   e.what());
        return 2;
    } catch (const std::filesystem::filesystem_error& e) {
        fmt::print(stderr, "orvanecam-offscreen: cannot make {}: {}\n", options.shots.string(), e.code().message());
        return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Before Qt starts a thread.
    const int stopSignals = tools::stopSignalFd();
    int qtArgc = 1;
    char name[] = "OrvaneCam";
    char* qtArgv[] = {name, nullptr};
    QApplication application(qtArgc, qtArgv);

    QSocketNotifier signalNotifier(stopSignals, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &application, [] { QApplication::quit(); });

    auto app = std::make_unique<app::ui::OrvaneCamApp>(app::productionServices());
    auto& c = app->link();
    QMainWindow& window = app->window();
    const auto grab = [&](const char* file) {
        const auto path = options.shots / file;
        if (window.grab().save(QString::fromStdString(path.string()), "PNG")) print("saved " + path.string());
        else print("could not save " + path.string());
    };

    QObject::connect(&c, &app::LinkController::linesChanged, [&] {
        if (!c.lines().empty()) print("line " + tools::terminalText(c.lines().front()));
    });
    QObject::connect(&c, &app::LinkController::isStreamingVideoChanged, [&] {
        print(c.isStreamingVideo() ? "streaming true" : "streaming false");
        // A few seconds in, so the preview shows the moving picture.
        if (c.isStreamingVideo())
            QTimer::singleShot(3000, &window, [&] {
                if (c.isStreamingVideo()) grab("window-streaming.png");
            });
    });
    QObject::connect(&c, &app::LinkController::pendingApprovalChanged, [&] {
        const auto pending = c.pendingApproval();
        if (!pending) return;
        print(fmt::format("pending {} [{}]", tools::terminalText(pending->name), pending->fingerprint));
        // After the window has laid the row out.
        QTimer::singleShot(200, &window, [&, pending] {
            if (c.pendingApproval() != pending) return;
            grab("window-approval.png");
            if (!options.approve || pending->fingerprint != *options.approve) {
                print("left unanswered: only the phone given with --approve is approved here");
                return;
            }
            auto* approve = window.findChild<QPushButton*>(QStringLiteral("approvePeer"));
            if (!approve || !approve->isVisible() || !approve->isEnabled()) {
                print("the window shows no Approve button");
                return;
            }
            approve->click();
            print("approved " + tools::terminalText(pending->name));
        });
    });
    if (options.seconds) QTimer::singleShot(int(*options.seconds * 1000), &application, [] { QApplication::quit(); });

    app->show();
    QApplication::exec();
    grab("window-end.png");
    app.reset();
    return 0;
}
