#include "platform/dispatch/serial_queue.hpp"

#include <asio/post.hpp>

#include <future>
#include <pthread.h>

namespace orvane::platform::dispatch {

SerialQueue::SerialQueue(std::string label) : SerialQueue(std::move(label), QoS::defaultClass) {}

SerialQueue::SerialQueue(std::string label, QoS qos)
    : label_(std::move(label)), qos_(qos), work_(asio::make_work_guard(context_)) {
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), label_.substr(0, 15).c_str());
        context_.run();
    });
}

SerialQueue::~SerialQueue() {
    work_.reset();
    context_.stop();
    // Never destroyed from its own thread: owners hand their last reference off the queue.
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::post(std::function<void()> job) { asio::post(context_, std::move(job)); }

void SerialQueue::sync(const std::function<void()>& job) {
    if (isCurrent()) {
        job();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(context_, [&] {
        try {
            job();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

}  // namespace orvane::platform::dispatch
