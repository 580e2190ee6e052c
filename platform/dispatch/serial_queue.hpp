#pragma once
// A serial queue: one thread running an asio::io_context. Work posted to it runs
// one job at a time, in order. Timers and sockets of the owner run on the same
// context, so every callback of an object lands on its queue.

#include "platform/dispatch/qos.hpp"

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <functional>
#include <string>
#include <thread>

namespace orvane::platform::dispatch {

class SerialQueue {
public:
    // label names the queue (its thread carries the first 15 characters).
    explicit SerialQueue(std::string label);
    // The same, recording how urgent its work is (see qos.hpp).
    SerialQueue(std::string label, QoS qos);
    ~SerialQueue();  // finishes the job that runs, drops the rest, joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    QoS qos() const { return qos_; }
    asio::io_context& context() { return context_; }

    void post(std::function<void()> job);
    // The same as post: the job runs later, on the queue, after what was posted before.
    void async(std::function<void()> job) { post(std::move(job)); }
    // Runs job on the queue and waits for it; runs it inline when called on the queue.
    void sync(const std::function<void()>& job);
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    std::string label_;
    QoS qos_ = QoS::defaultClass;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace orvane::platform::dispatch
