// Every connection's receive loop, what the service does with each inbound
// frame, and receive liveness: ping a silent peer once and drop it after four
// silent ticks. Only handshake frames are accepted in clear.
#include "link/service/orvane_link.hpp"

#include <fmt/format.h>

namespace orvane::link {

// One connection's cutter of frames. The loop asks for the next chunk only
// once this one is handled, so a slow service slows the sender through TCP.
// It asks for what completes the piece being cut: a header as soon as any of
// it is there (a bad length is refused at once), a payload only whole, which
// then arrives as one buffer and becomes the frame's payload without a copy.
struct OrvaneLink::ReceiveLoop {
    FrameDecoder decoder;
    dispatch::Task handle{std::make_shared<dispatch::Task::State>()};
    std::weak_ptr<net::Connection> connection;

    bool isCancelled() const { return handle.isCancelled(); }
};

void OrvaneLink::startReceiveLoop(const Connection& connection, LinkPeerID id) {
    auto slot = peers_[id];
    if (!slot) return;
    if (slot->receiveLoop) slot->receiveLoop->cancel();
    auto loop = std::make_shared<ReceiveLoop>();
    loop->connection = connection;
    slot->receiveLoop = loop->handle;
    peers_.write(id, std::move(slot));
    armReceive(loop, connection, id);
}

void OrvaneLink::armReceive(const std::shared_ptr<ReceiveLoop>& loop, const Connection& connection, LinkPeerID id) {
    const std::size_t wanted = loop->decoder.wantedBytes();
    connection->receive(loop->decoder.isCuttingPayload() ? wanted : 1, wanted,
                        [weak = weak_from_this(), loop, id](std::optional<Bytes> bytes, bool isComplete,
                                                            std::error_code error) {
                            if (auto self = weak.lock())
                                self->receiveCompleted(loop, id, std::move(bytes), isComplete, error);
                        });
}

void OrvaneLink::receiveCompleted(const std::shared_ptr<ReceiveLoop>& loop, LinkPeerID id, std::optional<Bytes> bytes,
                                  bool isComplete, std::error_code error) {
    if (loop->isCancelled()) return;
    if (bytes && !bytes->empty() && !handleChunk(*loop, id, std::move(*bytes), monotonicNanos())) return;
    if (loop->isCancelled()) return;
    if (isComplete || error) {
        // A failure of a ready connection arrives first as its failed state, which
        // closes the peer with the real reason; this is the plain end of the stream.
        closePeer(id, "closed by peer");
        return;
    }
    if (auto connection = loop->connection.lock()) armReceive(loop, connection, id);
}

bool OrvaneLink::handleChunk(ReceiveLoop& loop, LinkPeerID id, Bytes&& chunk, std::uint64_t lastByteAt) {
    FrameDecoder::Output output;
    try {
        output = loop.decoder.push(std::move(chunk));
    } catch (const FrameDecodingError& error) {
        log_.error("malformed framing, closing: {}", error.what());
        closePeer(id, "protocol error");
        return false;
    }
    for (const auto kind : output.newUnknownKinds) {
        log_.notice("skipping unknown frame kind {} — peer is a different build", static_cast<unsigned>(kind));
    }
    if (!output.frames.empty()) noteFramesReceived(static_cast<std::int64_t>(output.frames.size()), id);
    for (auto& frame : output.frames) {
        if (loop.isCancelled()) return false;
        handleInboundFrame(std::move(frame), id, lastByteAt);
    }
    return !loop.isCancelled();
}

void OrvaneLink::noteFramesReceived(std::int64_t count, LinkPeerID id) {
    auto slot = peers_[id];
    if (!slot) return;
    slot->framesReceived += count;
    peers_.write(id, std::move(slot));
}

void OrvaneLink::handleInboundFrame(LinkFrame frame, LinkPeerID id, std::uint64_t lastByteAt) {
    auto slot = peers_[id];
    if (!slot) return;

    if (frame.kind == LinkFrame::Kind::handshake) {
        log_.info("← handshake on {}", id);
        handleHandshakeFrame(frame.payload, id);
        return;
    }
    if (frame.kind != LinkFrame::Kind::sealed) {
        handshakeFailed(fmt::format("plaintext {} refused — only sealed frames are accepted", kindName(frame.kind)),
                        id);
        return;
    }
    if (!slot->cipher) {
        handshakeFailed("sealed frame before the handshake", id);
        return;
    }

    std::optional<LinkFrame> opened;
    try {
        opened = slot->cipher->open(std::move(frame.payload));
    } catch (const LinkCryptoError& error) {
        if (error.errorCase() != LinkCryptoError::Case::unknownInnerKind) {
            handshakeFailed("frame failed to open — tampered, replayed, or the wrong key", id);
            return;
        }
        // Authentic but from a newer build: its counter counts, the frame is dropped.
        const auto kind = error.innerKindByte();
        const bool isNew = slot->reportedUnknownSealedKinds.insert(kind).second;
        peers_.write(id, std::move(slot));
        if (isNew) {
            log_.notice("skipping unknown sealed frame kind {} — peer is a newer build", static_cast<unsigned>(kind));
        }
        return;
    }
    peers_.write(id, std::move(slot));
    LinkFrame& inner = *opened;

    if (inner.kind == LinkFrame::Kind::keyConfirm) {
        handleKeyConfirm(inner.payload, id);
        return;
    }
    if (inner.kind != LinkFrame::Kind::videoFrame) log_.info("← {}", frameLogText(inner.kind, inner.payload));
    if (inner.kind == LinkFrame::Kind::pairingDeclined) {
        if (auto decline = pairingDecline(inner)) {
            emit(LinkEvent::pairingDeclined(std::move(*decline)));
            return;
        }
    }
    switch (peers_.hold(std::move(inner), id)) {
        case LinkHoldOutcome::deliverNow:
            emit(LinkEvent::received(id, std::move(inner), lastByteAt));
            break;
        case LinkHoldOutcome::heldFirst:
            log("holding frames from an unapproved peer (" + id.description() + ")");
            break;
        case LinkHoldOutcome::overBoundReported:
            log_.notice("dropping frames from an unapproved peer ({}) — {} MiB held already, {} dropped so far", id,
                        LinkHeldFrames::maxBytes / (1024 * 1024), peers_.droppedHeldFrames(id));
            break;
        case LinkHoldOutcome::heldAgain:
        case LinkHoldOutcome::notHeld:
        case LinkHoldOutcome::overBound:
            break;
    }
}

void OrvaneLink::startLiveness(LinkPeerID id) {
    if (!receiveLivenessEnabled_) return;
    auto slot = peers_[id];
    if (!slot) return;
    restartLivenessJudgement(*slot);
    if (slot->livenessTask) slot->livenessTask->cancel();
    slot->livenessTask = scheduleLivenessTick(id);
    peers_.write(id, std::move(slot));
}

void OrvaneLink::restartLivenessJudgement(Slot& slot) {
    slot.framesReceived = 0;
    slot.livenessJudge = ReceiveLivenessJudge();
}

dispatch::Task OrvaneLink::scheduleLivenessTick(LinkPeerID id) {
    return executor_->after(timings_.livenessInterval, [weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->livenessTaskFired(id);
    });
}

void OrvaneLink::livenessTaskFired(LinkPeerID id) {
    if (!livenessTick(id)) return;
    // The slot keeps the handle of the pending tick, so closing the peer cancels it.
    auto slot = peers_[id];
    if (!slot) return;
    slot->livenessTask = scheduleLivenessTick(id);
    peers_.write(id, std::move(slot));
}

bool OrvaneLink::livenessTick(LinkPeerID id) {
    auto slot = peers_[id];
    if (!slot || !slot->isReady) return false;
    // A peer waiting for the user's approval cannot answer pings before its
    // session exists; TCP keepalive and the handshake's limits still watch it.
    if (slot->session.state.kind() == LinkSession::State::Kind::awaitingApproval) return true;
    const auto verdict = slot->livenessJudge.judge(slot->framesReceived);
    peers_.write(id, std::move(slot));
    switch (verdict) {
        case ReceiveLivenessJudge::Verdict::ping:
            sendFrame(LinkFrame(LinkFrame::Kind::ping, std::string_view("liveness")), id);
            return true;
        case ReceiveLivenessJudge::Verdict::drop:
            log(fmt::format("no frames for {} liveness ticks — dropping stale connection",
                            ReceiveLivenessJudge::silentTicksBeforeDrop));
            closePeer(id, "peer unresponsive");
            return false;
        case ReceiveLivenessJudge::Verdict::notJudging:
        case ReceiveLivenessJudge::Verdict::healthy:
        case ReceiveLivenessJudge::Verdict::silent:
            return true;
    }
    return true;
}

}  // namespace orvane::link
