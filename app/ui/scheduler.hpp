#pragma once
// Delayed work on the UI thread, injected so that hold timeouts and the once-a-second
// elapsed-time label run on a test's own clock. A scheduled job runs once, on the UI
// thread, unless its handle is dropped or cancelled first.

#include <chrono>
#include <functional>
#include <memory>

namespace orvane::app::ui {

class Scheduler {
public:
    class Task {
    public:
        virtual ~Task() = default;
    };
    // Dropping the handle cancels the job if it has not run yet.
    using Handle = std::unique_ptr<Task>;

    virtual ~Scheduler() = default;
    [[nodiscard]] virtual Handle schedule(std::chrono::milliseconds delay, std::function<void()> job) = 0;
};

// A single-shot QTimer per job. UI thread only.
class QtScheduler final : public Scheduler {
public:
    Handle schedule(std::chrono::milliseconds delay, std::function<void()> job) override;
    static Scheduler& shared();
};

}  // namespace orvane::app::ui
