#pragma once
// The QCoreApplication that UI-thread code under test posts its work through: made
// on first use on the test's thread and kept for the rest of the run (never
// destroyed, so nothing of Qt runs during static destruction).

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>

namespace orvane::apptest {

inline QCoreApplication* ensureApplication() {
    static int argc = 1;
    static char name[] = "orvane-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* const app =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return app;
}

// Runs the UI thread's queue until done() holds or the timeout passes; done().
inline bool runUiThreadUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

}  // namespace orvane::apptest
