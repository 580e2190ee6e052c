#include "platform/net/avahi_poll.hpp"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <avahi-common/timeval.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <map>

namespace orvane::platform::net {
namespace {

// One registration with the reactor per descriptor: epoll refuses a second one,
// and D-Bus watches one socket twice (readable, writable).
struct SharedDescriptor {
    explicit SharedDescriptor(asio::io_context& io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    int users = 0;
};

}  // namespace
}  // namespace orvane::platform::net

// Avahi declares these types opaque; their definitions are the poll's.
struct AvahiWatch {
    orvane::platform::net::AsioAvahiPoll::Impl* owner = nullptr;
    int fd = -1;
    std::shared_ptr<orvane::platform::net::SharedDescriptor> shared;
    AvahiWatchEvent wanted{};
    AvahiWatchEvent happened{};  // during the callback: what it was called for
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    bool dead = false;
    bool readArmed = false;
    bool writeArmed = false;
};

struct AvahiTimeout {
    explicit AvahiTimeout(asio::io_context& io) : timer(io) {}
    orvane::platform::net::AsioAvahiPoll::Impl* owner = nullptr;
    asio::steady_timer timer;
    std::uint64_t generation = 0;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    bool dead = false;
};

namespace orvane::platform::net {

struct AsioAvahiPoll::Impl {
    explicit Impl(asio::io_context& io) : io(io) {
        api.userdata = this;
        api.watch_new = &Impl::watchNew;
        api.watch_update = &Impl::watchUpdate;
        api.watch_get_events = &Impl::watchGetEvents;
        api.watch_free = &Impl::watchFree;
        api.timeout_new = &Impl::timeoutNew;
        api.timeout_update = &Impl::timeoutUpdate;
        api.timeout_free = &Impl::timeoutFree;
    }

    asio::io_context& io;
    AvahiPoll api{};
    std::map<AvahiWatch*, std::shared_ptr<AvahiWatch>> watches;
    std::map<int, std::shared_ptr<SharedDescriptor>> descriptors;
    std::map<AvahiTimeout*, std::shared_ptr<AvahiTimeout>> timeouts;

    static Impl* of(const AvahiPoll* api) { return static_cast<Impl*>(api->userdata); }

    // --- watches

    static void arm(const std::shared_ptr<AvahiWatch>& w) {
        if (w->dead) return;
        auto& d = w->shared->descriptor;
        if ((w->wanted & AVAHI_WATCH_IN) && !w->readArmed) {
            w->readArmed = true;
            d.async_wait(asio::posix::descriptor_base::wait_read, [w](const std::error_code& ec) {
                w->readArmed = false;
                woke(w, ec);
            });
        }
        if ((w->wanted & AVAHI_WATCH_OUT) && !w->writeArmed) {
            w->writeArmed = true;
            d.async_wait(asio::posix::descriptor_base::wait_write, [w](const std::error_code& ec) {
                w->writeArmed = false;
                woke(w, ec);
            });
        }
    }

    static void woke(const std::shared_ptr<AvahiWatch>& w, const std::error_code& ec) {
        if (w->dead || ec == asio::error::operation_aborted) return;
        pollfd p{};
        p.fd = w->fd;
        if (w->wanted & AVAHI_WATCH_IN) p.events |= POLLIN;
        if (w->wanted & AVAHI_WATCH_OUT) p.events |= POLLOUT;
        if (::poll(&p, 1, 0) < 0) p.revents = 0;
        int events = p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP);
        if (p.revents & POLLNVAL) events |= POLLERR;
        if (events == 0 && ec) events = POLLERR;
        if (events != 0 && w->wanted != 0) {
            w->happened = static_cast<AvahiWatchEvent>(events);
            w->callback(w.get(), w->fd, w->happened, w->userdata);
            w->happened = AvahiWatchEvent{};
        }
        // A descriptor that is gone would wake us at once forever; Avahi learns of
        // it through the error event and frees the watch.
        if (p.revents & POLLNVAL) return;
        arm(w);
    }

    static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                                void* userdata) {
        Impl* self = of(api);
        // Keyed by number: D-Bus frees a socket's watches before it closes the socket,
        // so a number found here is still the same open descriptor.
        auto& shared = self->descriptors[fd];
        if (!shared) {
            try {
                shared = std::make_shared<SharedDescriptor>(self->io, fd);
            } catch (const std::system_error&) {
                self->descriptors.erase(fd);
                return nullptr;
            }
        }
        auto w = std::make_shared<AvahiWatch>();
        w->owner = self;
        w->fd = fd;
        w->shared = shared;
        ++shared->users;
        w->wanted = event;
        w->callback = callback;
        w->userdata = userdata;
        self->watches.emplace(w.get(), w);
        arm(w);
        return w.get();
    }

    static void watchUpdate(AvahiWatch* raw, AvahiWatchEvent event) {
        auto it = raw->owner->watches.find(raw);
        if (it == raw->owner->watches.end()) return;
        raw->wanted = event;
        // A wait for an event no longer wanted finds nothing to report and is not re-armed.
        arm(it->second);
    }

    static AvahiWatchEvent watchGetEvents(AvahiWatch* raw) { return raw->happened; }

    void release(AvahiWatch& w) {
        w.dead = true;
        if (!w.shared) return;
        if (--w.shared->users == 0) {
            // Hands the descriptor back (Avahi closes it) and cancels every wait on it.
            w.shared->descriptor.release();
            auto it = descriptors.find(w.fd);
            if (it != descriptors.end() && it->second == w.shared) descriptors.erase(it);
        }
        w.shared.reset();
    }

    static void watchFree(AvahiWatch* raw) {
        Impl* self = raw->owner;
        auto it = self->watches.find(raw);
        if (it == self->watches.end()) return;
        auto keep = it->second;  // pending waits hold their own reference
        self->watches.erase(it);
        self->release(*keep);
    }

    // --- timeouts

    static void schedule(const std::shared_ptr<AvahiTimeout>& t, const timeval* tv) {
        ++t->generation;
        t->timer.cancel();
        if (!tv) return;
        // Avahi gives absolute gettimeofday() times; the timer runs on the steady clock.
        const AvahiUsec delay = -avahi_age(tv);
        t->timer.expires_after(std::chrono::microseconds(delay > 0 ? delay : 0));
        t->timer.async_wait([t, generation = t->generation](const std::error_code& ec) {
            if (ec || t->dead || generation != t->generation) return;
            t->callback(t.get(), t->userdata);
        });
    }

    static AvahiTimeout* timeoutNew(const AvahiPoll* api, const timeval* tv, AvahiTimeoutCallback callback,
                                    void* userdata) {
        Impl* self = of(api);
        auto t = std::make_shared<AvahiTimeout>(self->io);
        t->owner = self;
        t->callback = callback;
        t->userdata = userdata;
        self->timeouts.emplace(t.get(), t);
        schedule(t, tv);
        return t.get();
    }

    static void timeoutUpdate(AvahiTimeout* raw, const timeval* tv) {
        auto it = raw->owner->timeouts.find(raw);
        if (it == raw->owner->timeouts.end()) return;
        schedule(it->second, tv);
    }

    static void timeoutFree(AvahiTimeout* raw) {
        Impl* self = raw->owner;
        auto it = self->timeouts.find(raw);
        if (it == self->timeouts.end()) return;
        auto keep = it->second;  // a queued expiry holds its own reference
        self->timeouts.erase(it);
        keep->dead = true;
        keep->timer.cancel();
    }

    ~Impl() {
        auto leftWatches = std::move(watches);
        for (auto& [raw, w] : leftWatches) release(*w);
        auto leftTimeouts = std::move(timeouts);
        for (auto& [raw, t] : leftTimeouts) {
            t->dead = true;
            t->timer.cancel();
        }
    }
};

AsioAvahiPoll::AsioAvahiPoll(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}
AsioAvahiPoll::~AsioAvahiPoll() = default;
const AvahiPoll* AsioAvahiPoll::poll() const { return &impl_->api; }

}  // namespace orvane::platform::net
