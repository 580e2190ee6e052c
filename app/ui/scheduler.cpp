#include "app/ui/scheduler.hpp"

#include <QTimer>

namespace orvane::app::ui {

namespace {

class TimerTask final : public Scheduler::Task {
public:
    TimerTask(std::chrono::milliseconds delay, std::function<void()> job) : job_(std::move(job)) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The job may drop this very handle: keep it alive for the call.
            auto job = std::move(job_);
            if (job) job();
        });
        timer_.start(delay);
    }

private:
    QTimer timer_;
    std::function<void()> job_;
};

}  // namespace

Scheduler::Handle QtScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> job) {
    return std::make_unique<TimerTask>(delay, std::move(job));
}

Scheduler& QtScheduler::shared() {
    static QtScheduler scheduler;
    return scheduler;
}

}  // namespace orvane::app::ui
