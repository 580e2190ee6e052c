#include "link/receive_liveness_judge.hpp"

namespace orvane::link {

ReceiveLivenessJudge::Verdict ReceiveLivenessJudge::judge(std::int64_t framesReceived) {
    const std::int64_t previous = framesAtLastTick_;
    framesAtLastTick_ = framesReceived;
    if (framesReceived <= 0) return Verdict::notJudging;
    if (framesReceived != previous) {
        silentTicks_ = 0;
        return Verdict::healthy;
    }
    ++silentTicks_;
    if (silentTicks_ == 1) return Verdict::ping;
    if (silentTicks_ < silentTicksBeforeDrop) return Verdict::silent;
    return Verdict::drop;
}

}  // namespace orvane::link
