// Received frames, the video path from the link to the preview and the virtual camera,
// and camera-control sends.

#include "app/core/link_controller.hpp"

#include "app/core/display_text.hpp"
#include "app/core/ui_dispatch.hpp"
#include "link/control_display.hpp"
#include "link/video_payloads.hpp"

namespace orvane::app {

void LinkController::handleFrame(const link::LinkFrame& frame) {
    using Kind = link::LinkFrame::Kind;
    switch (frame.kind) {
    case Kind::hello:
    case Kind::pong:
        appendLine("← " + std::string(link::kindName(frame.kind)) + " " + DisplayText::payloadText(frame.payload));
        return;
    case Kind::ping:
        appendLine("← ping " + DisplayText::payloadText(frame.payload));
        send(Kind::pong, Bytes(pongText.begin(), pongText.end()));
        return;
    case Kind::videoFormat:
        if (const auto sets = link::VideoParameterSets::decode(frame.payload)) decoder_->configure(sets->sets);
        return;
    case Kind::videoFrame:
        handleVideoFrame(frame);
        return;
    case Kind::streamConfig:
        log_.error("ignoring an inbound streamConfig — the Mac owns the format choice");
        return;
    case Kind::handshake:
    case Kind::sealed:
    case Kind::keyConfirm:
        log_.error("transport leaked a {} frame to the app", link::kindName(frame.kind));
        return;
    case Kind::controlCapable:
        if (isControlCapable_) return;
        isControlCapable_ = true;
        Q_EMIT isControlCapableChanged();
        send(Kind::controlSubscribe, link::controlSubscribeFrame().payload);
        return;
    case Kind::controlState:
        if (auto state = link::ControlState::decode(frame.payload)) {
            controlState_ = *state;
            Q_EMIT controlStateChanged();
            updateRecordAnchor(*state);
        }
        return;
    case Kind::orientation:
    case Kind::orientationSubscribe:
    case Kind::controlSubscribe:
    case Kind::controlCommand:
    case Kind::watchPreviewJPEG:
    case Kind::pairingDeclined:
        return;
    }
}

void LinkController::handleVideoFrame(const link::LinkFrame& frame) {
    const auto access = link::EncodedVideoFrame::decode(frame.payload);
    if (!access) return;
    if (awaitingKeyframe_) {
        if (!access->isKeyframe) return;
        awaitingKeyframe_ = false;
    }
    decoder_->decode(*access);
    if (!isStreamingVideo_) tryOpenSink();
}

void LinkController::tryOpenSink() {
    if (sinkRetryGate_.tick() && sink_->start()) {
        setStreamingVideo(true);
        sinkLogGate_.reset();
        framesWithoutSink_ = 0;
        appendLine("◉ virtual camera feed opened");
        return;
    }
    ++framesWithoutSink_;
    if (sinkLogGate_.tick()) {
        appendLine("\u26A0\uFE0E sink not ready — preview only, waiting for a camera app (" +
                   std::to_string(framesWithoutSink_) + " frames)");
    }
}

std::function<void(cm::SampleBufferRef)> LinkController::decodedFrameHandler() const {
    return [road = std::weak_ptr<FrameRoad>(road_)](cm::SampleBufferRef frame) {
        deliverDecodedFrame(road, std::move(frame));
    };
}

void LinkController::deliverDecodedFrame(const std::weak_ptr<FrameRoad>& weakRoad, cm::SampleBufferRef frame) {
    const auto road = weakRoad.lock();
    if (!road) return;
    road->rotator->process(std::move(frame), [owner = road->owner](cm::SampleBufferRef shown) {
        ui::postToUiThread([owner, shown] {
            if (auto controller = owner.lock()) (*controller)->showDecodedFrame(shown);
        });
    });
}

void LinkController::showDecodedFrame(const cm::SampleBufferRef& frame) {
    if (!frame) return;
    // A picture decoded before the last reset would bring back an old frame.
    const auto epoch = frame->sampleAttachmentValue<std::uint64_t>(cm::keys::videoEpoch);
    if (epoch && *epoch != videoEpoch_) return;
    if (isStreamingVideo_ && !sink_->isRunning()) {
        // The writer lost its stream (the extension went away): open it again from the
        // next accepted frame on.
        setStreamingVideo(false);
        sinkRetryGate_.reset();
        sinkLogGate_.reset();
        framesWithoutSink_ = 0;
    }
    preview_->display(frame);
    sink_->enqueue(frame);
}

void LinkController::updateRecordAnchor(const link::ControlState& state) {
    auto anchor = link::RecordAnchor::updated(recordStartedAt_, state.isRecording, state.recordingElapsed, wallNow());
    if (anchor == recordStartedAt_) return;
    recordStartedAt_ = anchor;
    Q_EMIT recordStartedAtChanged();
}

// Camera control

void LinkController::send(const link::ControlCommand& command) {
    if (!isControlCapable_ || !link_.service) return;
    auto frame = std::make_shared<const link::LinkFrame>(link::controlFrame(command));
    ui::post(this, [service = link_.service, frame] { service->send(*frame); });
}

void LinkController::resetControls() {
    const auto commands = controlState_ ? link::RemoteAutoReset::commands(*controlState_)
                                        : link::RemoteAutoReset::commands();
    for (const auto& command : commands) send(command);
}

void LinkController::cancelTracking() { send(link::ControlCommand::cancelTracking()); }

void LinkController::startTracking() { send(link::ControlCommand::startTracking(0.5f, 0.5f)); }

void LinkController::setWhiteBalanceLocked(float kelvin, float tint) {
    send(link::ControlCommand::setWhiteBalanceLocked(kelvin, tint));
}

}  // namespace orvane::app
