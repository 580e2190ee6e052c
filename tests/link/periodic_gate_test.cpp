#include "link/periodic_gate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::link {
namespace {

// The 1-based numbers of the ticks that opened.
std::vector<int> openTicks(PeriodicGate& gate, int ticks) {
    std::vector<int> open;
    for (int i = 1; i <= ticks; ++i) {
        if (gate.tick()) open.push_back(i);
    }
    return open;
}

TEST(PeriodicGate, OpensOnTheFirstTickAndEveryNthAfter) {
    struct Case { std::int64_t every; std::int64_t interval; int ticks; std::vector<int> open; };
    const Case cases[] = {
        {0, 1, 4, {1, 2, 3, 4}},
        {1, 1, 4, {1, 2, 3, 4}},
        {-7, 1, 3, {1, 2, 3}},
        {2, 2, 5, {1, 3, 5}},
        {3, 3, 7, {1, 4, 7}},
        {120, 120, 250, {1, 121, 241}},
    };
    for (const auto& c : cases) {
        PeriodicGate gate(c.every);
        EXPECT_EQ(gate.interval(), c.interval) << "every " << c.every;
        EXPECT_EQ(openTicks(gate, c.ticks), c.open) << "every " << c.every;
    }
}

TEST(PeriodicGate, ResetOpensTheNextTickAndKeepsTheInterval) {
    PeriodicGate gate(3);
    EXPECT_EQ(openTicks(gate, 2), std::vector<int>{1});
    gate.reset();
    EXPECT_EQ(gate.interval(), 3);
    EXPECT_EQ(openTicks(gate, 7), (std::vector<int>{1, 4, 7}));
}

}  // namespace
}  // namespace orvane::link
