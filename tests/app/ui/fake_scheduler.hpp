#pragma once
// A scheduler on a clock that moves only when the test advances it. Jobs run in the
// order of their due times (then of scheduling), inside advance().

#include "app/ui/scheduler.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace orvane::app::ui::testing {

class FakeScheduler final : public Scheduler {
public:
    using Ms = std::chrono::milliseconds;

    Handle schedule(Ms delay, std::function<void()> job) override {
        const std::uint64_t id = nextId_++;
        jobs_.emplace(std::pair{now_ + delay, id}, std::move(job));
        return std::make_unique<Entry>(*this, std::pair{now_ + delay, id});
    }

    void advance(Ms by) {
        const Ms end = now_ + by;
        while (!jobs_.empty() && jobs_.begin()->first.first <= end) {
            auto it = jobs_.begin();
            now_ = it->first.first;
            auto job = std::move(it->second);
            jobs_.erase(it);
            job();
        }
        now_ = end;
    }

    Ms now() const { return now_; }
    std::size_t pending() const { return jobs_.size(); }

private:
    using Key = std::pair<Ms, std::uint64_t>;

    struct Entry final : Task {
        Entry(FakeScheduler& owner, Key key) : owner(owner), key(key) {}
        ~Entry() override { owner.jobs_.erase(key); }
        FakeScheduler& owner;
        Key key;
    };

    Ms now_{0};
    std::uint64_t nextId_ = 0;
    std::map<Key, std::function<void()>> jobs_;
};

}  // namespace orvane::app::ui::testing
