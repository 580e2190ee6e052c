#include "link/receive_liveness_judge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::link {
namespace {

using Verdict = ReceiveLivenessJudge::Verdict;

std::string name(Verdict v) {
    switch (v) {
        case Verdict::notJudging: return "notJudging";
        case Verdict::healthy: return "healthy";
        case Verdict::ping: return "ping";
        case Verdict::silent: return "silent";
        case Verdict::drop: return "drop";
    }
    return "?";
}

TEST(ReceiveLivenessJudge, VerdictSequences) {
    struct Tick { std::int64_t frames; Verdict verdict; bool flowing; };
    const auto notJudging = Verdict::notJudging, healthy = Verdict::healthy, ping = Verdict::ping,
               silent = Verdict::silent, drop = Verdict::drop;
    struct Case { std::string what; std::vector<Tick> ticks; };
    const std::vector<Case> cases = {
        {"no frames yet, then frames that stop",
         {{0, notJudging, false}, {0, notJudging, false}, {5, healthy, true}, {5, ping, false},
          {5, silent, false}, {5, silent, false}, {5, drop, false}, {5, drop, false}}},
        {"a frame after the ping recovers",
         {{5, healthy, true}, {5, ping, false}, {6, healthy, true}}},
        {"recovery starts the silent count over",
         {{5, healthy, true}, {5, ping, false}, {5, silent, false}, {9, healthy, true},
          {9, ping, false}, {9, silent, false}, {9, silent, false}, {9, drop, false}}},
        {"frames every tick stay healthy", {{1, healthy, true}, {40, healthy, true}, {41, healthy, true}}},
        {"a count of zero or less is never judged", {{-1, notJudging, false}, {0, notJudging, false}, {3, healthy, true}}},
    };
    for (const auto& c : cases) {
        ReceiveLivenessJudge judge;
        EXPECT_FALSE(judge.isFlowing()) << c.what << ": a new judge";
        for (std::size_t i = 0; i < c.ticks.size(); ++i) {
            const auto& t = c.ticks[i];
            EXPECT_EQ(name(judge.judge(t.frames)), name(t.verdict)) << c.what << ", tick " << i + 1;
            EXPECT_EQ(judge.isFlowing(), t.flowing) << c.what << ", tick " << i + 1;
        }
    }
}

}  // namespace
}  // namespace orvane::link
