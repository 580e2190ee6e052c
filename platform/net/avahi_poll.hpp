#pragma once
// Avahi's main-loop abstraction on an Asio io_context: no poll thread and no locks.
// Every Avahi callback runs on the thread that runs the io_context. Watches wait
// on the file descriptor with posix::stream_descriptor (one per descriptor, shared
// by the read and the write watch that D-Bus makes for one socket); after each
// wake-up poll(fd, 0) tells the exact events. Timeouts are steady timers whose
// generation counter makes a late expiry of an updated timeout harmless.
// Once Avahi has freed everything it made, nothing of the poll is pending, so
// io_context::run() returns by itself.

#include <avahi-common/watch.h>

#include <memory>

namespace asio {
class io_context;
}

namespace orvane::platform::net {

class AsioAvahiPoll {
public:
    explicit AsioAvahiPoll(asio::io_context& io);
    // Everything Avahi left behind stops; descriptors are handed back, not closed
    // (they are Avahi's). Call on the io_context's thread.
    ~AsioAvahiPoll();
    AsioAvahiPoll(const AsioAvahiPoll&) = delete;
    AsioAvahiPoll& operator=(const AsioAvahiPoll&) = delete;

    const AvahiPoll* poll() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::platform::net
