// Every frame the service sends, but sealed declines and key confirmations:
// pick the recipients, pass video through the send gate, seal, frame and hand
// to the connection without waiting. A peer that cannot keep up gets no more
// video until the next keyframe; nothing is queued here.
#include "link/service/orvane_link.hpp"

#include "link/printable_text.hpp"
#include "link/video_payloads.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvane::link {

namespace {

// Sends of one peer in flight at which a non-key video frame is dropped.
constexpr std::int64_t maxOutstandingSends = 3;

}  // namespace

std::string frameLogText(LinkFrame::Kind kind, ByteView payload) {
    std::string out(kindName(kind));
    if (isValidUtf8(payload)) {
        out += " \"";
        out += printableText(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                             peerTextLimit);
        out += '"';
    } else {
        out += fmt::format(" {}B", payload.size());
    }
    return out;
}

void OrvaneLink::sendFrame(LinkFrame frame, std::optional<LinkPeerID> to) {
    if (peers_.ids().empty()) {
        log_.debug("send dropped — no connection");
        return;
    }
    const auto targets = peers_.recipients(frame.kind, to);
    if (targets.empty()) {
        log_.debug("send withheld — session not established");
        return;
    }
    if (frame.kind != LinkFrame::Kind::videoFrame) log_.info("→ {}", frameLogText(frame.kind, frame.payload));
    bool gateClosed = false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const bool last = i + 1 == targets.size();
        gateClosed = (last ? sendToSlot(std::move(frame), targets[i]) : sendToSlot(LinkFrame(frame), targets[i])) ||
                     gateClosed;
    }
    if (gateClosed) emit(LinkEvent::keyframeNeeded());
}

bool OrvaneLink::sendToSlot(LinkFrame&& frame, LinkPeerID id) {
    auto slot = peers_[id];
    if (!slot) return false;
    if (frame.kind == LinkFrame::Kind::videoFrame) {
        auto& gate = slot->sendGate;
        if (isVideoKeyframe(frame)) {
            gate.isDroppingUntilKeyframe = false;
        } else if (gate.isDroppingUntilKeyframe || slot->outstandingSends >= maxOutstandingSends) {
            const bool closesNow = !gate.isDroppingUntilKeyframe;
            gate.isDroppingUntilKeyframe = true;
            noteDroppedVideoFrame(*slot);
            peers_.write(id, std::move(slot));
            return closesNow;
        }
    }
    auto sealed = sealForSend(std::move(frame), *slot);
    if (!sealed) {
        peers_.write(id, std::move(slot));
        return false;
    }
    slot->outstandingSends += 1;
    const auto connection = slot->connection;
    peers_.write(id, std::move(slot));
    connection->sendPieces(std::move(*sealed), [weak = weak_from_this(), id](std::error_code error) {
        if (auto self = weak.lock()) self->sendCompleted(error, id);
    });
    return false;
}

std::optional<std::vector<Bytes>> OrvaneLink::sealForSend(LinkFrame&& frame, Slot& slot) const {
    std::vector<Bytes> pieces;
    if (frame.kind == LinkFrame::Kind::handshake) {
        pieces.push_back(FrameCodec::encode(frame));
        return pieces;
    }
    if (!slot.cipher) {
        log_.error("no cipher — dropping {}", kindName(frame.kind));
        return std::nullopt;
    }
    try {
        const auto sealed = slot.cipher->sealInPlace(frame.kind, frame.payload);
        const std::size_t sealedSize = crypto::AesGcm::sealedSize(1 + frame.payload.size());
        const auto framing = FrameCodec::header(LinkFrame::Kind::sealed, sealedSize);
        Bytes head(framing.begin(), framing.end());
        head.reserve(framing.size() + sealed.head.size());
        head.insert(head.end(), sealed.head.begin(), sealed.head.end());
        pieces.push_back(std::move(head));
        pieces.push_back(std::move(frame.payload));
        pieces.emplace_back(sealed.tag.begin(), sealed.tag.end());
        return pieces;
    } catch (const LinkCryptoError&) {
        log_.error("seal failed — dropping the frame rather than sending it in the clear");
        return std::nullopt;
    }
}

void OrvaneLink::sendCompleted(std::error_code error, LinkPeerID id) {
    auto slot = peers_[id];
    if (!slot) return;
    slot->outstandingSends = std::max<std::int64_t>(0, slot->outstandingSends - 1);
    peers_.write(id, std::move(slot));
    if (error) log("send error: " + error.message());
}

void OrvaneLink::noteDroppedVideoFrame(Slot& slot) const {
    slot.droppedVideoFrames += 1;
    if (slot.dropLogGate.tick()) {
        log_.notice("link behind for {} — dropped {} video frames so far (newest-frame-wins)", slot.id,
                    slot.droppedVideoFrames);
    }
}

}  // namespace orvane::link
