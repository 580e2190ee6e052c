#include "platform/net/avahi_poll.hpp"

#include <asio/io_context.hpp>
#include <avahi-common/timeval.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace orvane::platform::net {
namespace {

using namespace std::chrono_literals;

// A watch or timeout callback that runs a std::function given as userdata.
struct Callback {
    std::function<void(AvahiWatch*, AvahiWatchEvent)> onWatch;
    std::function<void(AvahiTimeout*)> onTimeout;
    static void watch(AvahiWatch* w, int, AvahiWatchEvent e, void* self) {
        static_cast<Callback*>(self)->onWatch(w, e);
    }
    static void timeout(AvahiTimeout* t, void* self) { static_cast<Callback*>(self)->onTimeout(t); }
};

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~Pair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

timeval inMs(int ms) {
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    avahi_timeval_add(&tv, static_cast<AvahiUsec>(ms) * 1000);
    return tv;
}

// Runs the context until it is out of work, with a limit; true when it ran out of work.
bool runsDry(asio::io_context& io, std::chrono::milliseconds limit = 5s) {
    const auto start = std::chrono::steady_clock::now();
    io.restart();
    io.run_for(limit);
    return std::chrono::steady_clock::now() - start < limit;
}

TEST(AsioAvahiPoll, ReadAndWriteWatchesOnOneDescriptorBothWork) {
    // D-Bus watches one socket twice; a second reactor registration would fail.
    asio::io_context io;
    AsioAvahiPoll poll(io);
    const AvahiPoll* api = poll.poll();
    Pair pair;
    std::vector<std::string> seen;
    AvahiWatch* reader = nullptr;
    AvahiWatch* writer = nullptr;
    Callback readCb, writeCb;
    readCb.onWatch = [&](AvahiWatch* w, AvahiWatchEvent e) {
        EXPECT_EQ(api->watch_get_events(w), e);  // what this callback was called for
        char c;
        ASSERT_EQ(::read(pair.fd[0], &c, 1), 1);
        seen.push_back(std::string("in:") + c);
        if (c == 'b') api->watch_free(w);  // freeing inside its own callback
    };
    writeCb.onWatch = [&](AvahiWatch* w, AvahiWatchEvent e) {
        EXPECT_TRUE(e & AVAHI_WATCH_OUT);
        seen.push_back("out");
        api->watch_update(w, AvahiWatchEvent(0));  // stop asking
    };
    reader = api->watch_new(api, pair.fd[0], AVAHI_WATCH_IN, &Callback::watch, &readCb);
    writer = api->watch_new(api, pair.fd[0], AVAHI_WATCH_OUT, &Callback::watch, &writeCb);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(::write(pair.fd[1], "ab", 2), 2);
    io.run_for(200ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"out", "in:a", "in:b"}));
    // The writer still exists; freeing it leaves nothing pending.
    api->watch_free(writer);
    EXPECT_TRUE(runsDry(io));
}

TEST(AsioAvahiPoll, ReadinessThatIsAlreadyPendingIsReportedWhenAWatchIsEnabledAgain) {
    asio::io_context io;
    AsioAvahiPoll poll(io);
    const AvahiPoll* api = poll.poll();
    Pair pair;
    int calls = 0;
    Callback cb;
    cb.onWatch = [&](AvahiWatch* w, AvahiWatchEvent) {
        ++calls;
        api->watch_update(w, AvahiWatchEvent(0));  // like D-Bus toggling a watch off; the byte stays unread
    };
    AvahiWatch* w = api->watch_new(api, pair.fd[0], AVAHI_WATCH_IN, &Callback::watch, &cb);
    ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
    io.run_for(100ms);
    EXPECT_EQ(calls, 1);
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(calls, 1);                   // disabled: not called again for the same byte
    api->watch_update(w, AVAHI_WATCH_IN);  // no new data arrives, the old byte must still be seen
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(calls, 2);
    api->watch_free(w);
    EXPECT_TRUE(runsDry(io));
}

TEST(AsioAvahiPoll, TimeoutsFireOnceAtTheirTimeAndFollowUpdates) {
    asio::io_context io;
    AsioAvahiPoll poll(io);
    const AvahiPoll* api = poll.poll();
    std::vector<std::string> fired;
    Callback early, moved, disabled, rearmed;
    int rearms = 0;
    early.onTimeout = [&](AvahiTimeout* t) {
        fired.push_back("early");
        api->timeout_free(t);
    };
    moved.onTimeout = [&](AvahiTimeout* t) {
        fired.push_back("moved");
        api->timeout_free(t);
    };
    disabled.onTimeout = [&](AvahiTimeout*) { fired.push_back("disabled"); };
    rearmed.onTimeout = [&](AvahiTimeout* t) {
        fired.push_back("rearmed");
        if (++rearms < 3) {
            const timeval again = inMs(10);
            api->timeout_update(t, &again);  // re-enabled from its own callback
        } else {
            api->timeout_free(t);
        }
    };
    const timeval past = inMs(-1000), soon = inMs(150), later = inMs(60);
    api->timeout_new(api, &past, &Callback::timeout, &early);  // already due: fires at once
    AvahiTimeout* m = api->timeout_new(api, &soon, &Callback::timeout, &moved);
    api->timeout_update(m, &later);  // the first expiry time no longer counts
    AvahiTimeout* d = api->timeout_new(api, &past, &Callback::timeout, &disabled);
    api->timeout_update(d, nullptr);
    api->timeout_new(api, &soon, &Callback::timeout, &rearmed);
    io.run_for(400ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "moved", "rearmed", "rearmed", "rearmed"}));
    api->timeout_free(d);
    EXPECT_TRUE(runsDry(io));
}

TEST(AsioAvahiPoll, DestroyingThePollStopsWhatAvahiLeftBehind) {
    asio::io_context io;
    Pair pair;
    int calls = 0;
    Callback cb;
    cb.onWatch = [&](AvahiWatch*, AvahiWatchEvent) { ++calls; };
    cb.onTimeout = [&](AvahiTimeout*) { ++calls; };
    {
        AsioAvahiPoll poll(io);
        const AvahiPoll* api = poll.poll();
        api->watch_new(api, pair.fd[0], AVAHI_WATCH_IN, &Callback::watch, &cb);
        const timeval due = inMs(0);
        api->timeout_new(api, &due, &Callback::timeout, &cb);
        ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
    }
    EXPECT_TRUE(runsDry(io));
    EXPECT_EQ(calls, 0);
    // The descriptor was handed back, not closed: it still reads.
    char c;
    EXPECT_EQ(::read(pair.fd[0], &c, 1), 1);
}

}  // namespace
}  // namespace orvane::platform::net
