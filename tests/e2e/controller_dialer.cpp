// controller_dialer: the app's real LinkController without its window, for the
// end-to-end test. Everything is the production wiring (OrvaneLink on the real network
// layer with the trust store over the settings file, FFmpeg, libyuv, the camera bus)
// except where the settings live and that the identity is fresh for each run.
//
//   controller_dialer --settings FILE --runtime-dir DIR [--classify IF=TYPE,...]
//
// DIR is the runtime directory whose camera bus the extension serves. Prints plain
// lines: "line <text>" for each status line, "pending <name> [<fingerprint>]" and
// "pending none", "streaming true|false", "preview WxH" when the shown frame's size
// changes. Reads commands on stdin: approve, deny, start, stop, rotate 0|90|180|270,
// resolution hd720|hd1080|uhd4K, path auto|usb|wifi, quit.

#include "app/core/link_controller.hpp"
#include "tools/orvane-link/tool_common.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

using namespace orvane;

namespace {

void print(std::string_view line) { tools::printLine(stdout, line); }

}  // namespace

int main(int argc, char** argv) {
    std::string settings;
    std::string runtimeDir;
    std::optional<net::InterfaceClassifier> classifier;
    try {
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string_view arg = argv[i];
            if (arg == "--settings") settings = argv[i + 1];
            else if (arg == "--runtime-dir") runtimeDir = argv[i + 1];
            else if (arg == "--classify") classifier = tools::parseClassifier(argv[i + 1]);
            else throw tools::UsageError(fmt::format("unknown option {}", tools::terminalText(arg)));
        }
        if (settings.empty() || runtimeDir.empty()) throw tools::UsageError("--settings and --runtime-dir are needed");
    } catch (const tools::UsageError& e) {
        fmt::print(stderr, "controller_dialer: {}\n", e.what());
        return 2;
    }
    ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    const int stopSignals = tools::stopSignalFd();  // before Qt starts a thread
    QCoreApplication application(argc, argv);
    QSocketNotifier signalNotifier(stopSignals, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &application, [] { QCoreApplication::quit(); });

    app::AppServices services;
    auto store = std::make_shared<defaults::JsonFileDefaults>(settings);
    services.standardDefaults = store;
    services.defaults = store;
    services.trustStore = std::make_shared<link::UserDefaultsTrustStore>(store);
    services.displayName = "E2E Mac";
    services.makeLink = app::productionLinkFactory(classifier.value_or(net::SysfsClassifier{}));
    auto controller = std::make_unique<app::LinkController>(services);
    auto& c = *controller;

    QObject::connect(&c, &app::LinkController::linesChanged, [&] { print("line " + c.lines().front()); });
    QObject::connect(&c, &app::LinkController::pendingApprovalChanged, [&] {
        const auto& p = c.pendingApproval();
        print(p ? fmt::format("pending {} [{}]", p->name, p->fingerprint) : std::string("pending none"));
    });
    QObject::connect(&c, &app::LinkController::isStreamingVideoChanged,
                     [&] { print(c.isStreamingVideo() ? "streaming true" : "streaming false"); });
    QObject::connect(c.preview(), &app::StreamPreview::frameAspectChanged,
                     [&](double aspect) { print(fmt::format("preview aspect {:.4f}", aspect)); });

    tools::LineReader reader;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    const auto command = [&](const std::string& line) {
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        if (verb == "approve") c.approvePending();
        else if (verb == "deny") c.denyPending();
        else if (verb == "start") c.start();
        else if (verb == "stop") c.stop();
        else if (verb == "quit") QCoreApplication::quit();
        else if (verb == "rotate" && app::outputRotation(std::atoi(arg.c_str()))) {
            c.setOutputRotation(*app::outputRotation(std::atoi(arg.c_str())));
        } else if (verb == "resolution" && link::streamResolution(arg)) {
            c.setResolution(*link::streamResolution(arg));
        } else if (verb == "path" && link::linkPath(arg)) {
            c.setPath(*link::linkPath(arg));
        } else {
            print("unknown command " + tools::terminalText(line));
        }
    };
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        for (const auto& line : reader.push(std::string_view(buffer, std::size_t(n)))) command(line);
    });

    c.start();
    const int status = QCoreApplication::exec();
    controller.reset();
    print("exited");
    return status;
}
