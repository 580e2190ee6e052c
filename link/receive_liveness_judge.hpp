#pragma once
// Decides, once per liveness tick, whether a peer still sends frames: the first
// tick without a new frame asks for a ping, the next ones stay silent, and the
// fourth drops the peer. A connection that never received a frame is never judged.

#include <cstdint>

namespace orvane::link {

class ReceiveLivenessJudge {
public:
    enum class Verdict { notJudging, healthy, ping, silent, drop };

    // The silent tick that drops a peer.
    static constexpr std::int64_t silentTicksBeforeDrop = 4;

    // framesReceived is the connection's cumulative frame count.
    Verdict judge(std::int64_t framesReceived);

    // Frames arrived by the last tick and no tick since has been silent.
    bool isFlowing() const { return silentTicks_ == 0 && framesAtLastTick_ > 0; }

    bool operator==(const ReceiveLivenessJudge&) const = default;

private:
    std::int64_t silentTicks_ = 0;
    std::int64_t framesAtLastTick_ = 0;
};

}  // namespace orvane::link
