/*
 * Runs the queued operations one at a time. append posts a start when the chain is idle, and each
 * operation's done posts finished, which starts the next one. Posted tasks hold the chain weakly,
 * so they do nothing once it is gone.
 */
#include "app/core/serial_chain.hpp"

#include "app/core/ui_dispatch.hpp"

namespace orvane::app {

SerialChain::SerialChain(QObject* context) : context_(context), self_(std::make_shared<SerialChain*>(this)) {}

SerialChain::~SerialChain() = default;

void SerialChain::append(Op op) {
    ui::assertUiThread();
    queue_.push_back(std::move(op));
    if (busy_) return;
    // Set before the posted start runs, so a second append made in the meantime only queues its
    // operation and no second start is posted.
    busy_ = true;
    // A task of its own, as every operation is: it starts after what is queued now.
    ui::post(context_, [weak = std::weak_ptr<SerialChain*>(self_)] {
        if (auto self = weak.lock()) (*self)->startNext();
    });
}

void SerialChain::startNext() {
    if (queue_.empty()) {
        busy_ = false;
        return;
    }
    Op op = std::move(queue_.front());
    queue_.pop_front();
    const std::uint64_t generation = ++generation_;
    auto once = std::make_shared<std::atomic_flag>();
    op([weak = std::weak_ptr<SerialChain*>(self_), generation, once] {
        if (once->test_and_set()) return;
        ui::postToUiThread([weak, generation] {
            if (auto self = weak.lock()) (*self)->finished(generation);
        });
    });
}

void SerialChain::finished(std::uint64_t generation) {
    if (generation != generation_) return;
    startNext();
}

}  // namespace orvane::app
