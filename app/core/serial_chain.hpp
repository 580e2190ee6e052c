#pragma once
// Reconfigurations that must never overlap: a queue of asynchronous operations on the
// UI thread. Each operation gets a done() to call when its work has finished; the next
// one starts (as a new UI-thread task) only after that. An operation captures its
// arguments when it is appended, so it acts on the values of its request, whatever
// happened meanwhile.

#include <QObject>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace orvane::app {

class SerialChain {
public:
    // Callable from any thread, any number of times; only the first call counts.
    using Done = std::function<void()>;
    using Op = std::function<void(Done done)>;

    // The context's thread runs the operations; the chain must not outlive it.
    explicit SerialChain(QObject* context);
    ~SerialChain();
    SerialChain(const SerialChain&) = delete;
    SerialChain& operator=(const SerialChain&) = delete;

    // UI thread. Queues op behind every operation appended before it; with none
    // running it starts as the next UI-thread task.
    void append(Op op);
    // An operation has started and not yet finished, or is about to start.
    bool isBusy() const { return busy_; }
    // Operations waiting behind the running one.
    std::size_t waiting() const { return queue_.size(); }

private:
    void startNext();
    void finished(std::uint64_t generation);

    QObject* context_;
    std::deque<Op> queue_;
    bool busy_ = false;
    std::uint64_t generation_ = 0;  // of the running operation, so a late second done() counts for nothing
    std::shared_ptr<SerialChain*> self_;  // read on the UI thread only; gone with the chain
};

}  // namespace orvane::app
