/*
 * Splits a job between the caller and the helper threads, using a generation counter and a count
 * of unfinished helpers, both guarded by one mutex. run publishes the job, does stripe 0 itself
 * and waits for the count to reach 0.
 */
#include "app/core/stripe_workers.hpp"

#include <pthread.h>

namespace orvane::app {

StripeWorkers::StripeWorkers(int helpers, std::string threadName) {
    for (int i = 0; i < helpers; ++i) threads_.emplace_back([this, i, threadName] { work(i + 1, threadName); });
}

StripeWorkers::~StripeWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void StripeWorkers::run(const std::function<void(int)>& stripe) {
    {
        std::lock_guard lock(mutex_);
        stripe_ = &stripe;
        pending_ = static_cast<int>(threads_.size());
        ++generation_;
    }
    wake_.notify_all();
    stripe(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    stripe_ = nullptr;
}

void StripeWorkers::work(int index, const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    // Starting at 0 lets a helper that begins late still take the first job: if run has already
    // raised generation_ to 1, the wait condition holds at once and the missed notification does
    // not matter.
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(int)>* stripe;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            stripe = stripe_;
        }
        (*stripe)(index);
        std::lock_guard lock(mutex_);
        if (--pending_ == 0) done_.notify_one();
    }
}

}  // namespace orvane::app
