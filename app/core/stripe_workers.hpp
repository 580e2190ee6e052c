#pragma once
// A few helper threads that share one job's stripes with the thread that runs it: a frame
// is cut into as many stripes as there are threads, the caller turns or converts stripe 0
// and the helpers the others, and run() returns once all are done. The helpers live as
// long as the object, so a frame costs two wake-ups, not thread starts.
//
// One caller at a time (the owner's serial queue or output thread).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::app {

class StripeWorkers {
public:
    // helpers threads, named threadName (at most 15 characters are kept).
    StripeWorkers(int helpers, std::string threadName);
    ~StripeWorkers();
    StripeWorkers(const StripeWorkers&) = delete;
    StripeWorkers& operator=(const StripeWorkers&) = delete;

    // The stripes there are: the helpers and the calling thread.
    int stripes() const { return static_cast<int>(threads_.size()) + 1; }

    // Runs stripe(0) on this thread and stripe(1 … helpers) on the helpers; returns when
    // all have returned.
    void run(const std::function<void(int)>& stripe);

private:
    void work(int index, const std::string& name);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int)>* stripe_ = nullptr;
    int pending_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace orvane::app
