#pragma once
// Getting work onto the UI thread (the thread of the QCoreApplication).
//
// post(context, f) queues f behind everything already queued for the context's thread,
// so bursts keep their creation order; when the context is destroyed first, f never
// runs, which is how a task holds its owner weakly. Call it on the UI thread only: a
// QObject must not be touched from another thread while it may be going away.
//
// postToUiThread(f) may be called from any thread: f runs on the UI thread with the
// application object as its context, so it must check for itself that what it uses
// still exists (a weak_ptr read on the UI thread).

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

namespace orvane::app::ui {

template <typename F>
void post(QObject* context, F&& f) {
    QMetaObject::invokeMethod(context, std::forward<F>(f), Qt::QueuedConnection);
}

template <typename F>
void postToUiThread(F&& f) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<F>(f), Qt::QueuedConnection);
}

inline bool isUiThread() {
    const auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Debug builds stop when UI-thread state is touched from another thread.
inline void assertUiThread() { Q_ASSERT(isUiThread()); }

}  // namespace orvane::app::ui
