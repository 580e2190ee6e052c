#pragma once
// The app's one controller. It owns the link service in the dialer role, the video path
// (decoder, rotator, sink writer, preview), the persisted settings and the 12-line
// status log; the window, the control panel and the menus observe its properties (one
// NOTIFY signal each, emitted on every change) and call its operations.
//
// Threads. Everything lives on the UI thread. Reconfigurations of the link (start,
// stop, a path change, the dial aim, approving or denying a phone) run one after
// another on a SerialChain, in request order, with the arguments of their request;
// frame sends and control commands are independent UI-thread tasks. One event pump
// takes the service's events one at a time on the UI thread for the controller's whole
// life (it survives stop(); events are ignored while not discovering). Only the first
// hop of a decoded frame runs elsewhere: on the decoder's output thread, holding the
// controller weakly, it hands the frame to the rotator, whose completion posts one
// UI-thread task per frame that feeds the preview and then the sink.
//
// The sources: link_controller.cpp (state, settings, link control, log, sends),
// link_controller_events.cpp (event handling), link_controller_frames.cpp (frames, the
// video path and camera-control sends).

#include "app/core/app_services.hpp"
#include "app/core/frame_rotator.hpp"
#include "app/core/output_rotation.hpp"
#include "app/core/peer_roster.hpp"
#include "app/core/serial_chain.hpp"
#include "app/core/sink_stream_writer.hpp"
#include "app/core/stream_preview.hpp"
#include "app/core/sweep_throttle.hpp"
#include "app/core/video_decoder.hpp"
#include "link/control_command.hpp"
#include "link/control_state.hpp"
#include "link/link_frame.hpp"
#include "link/link_path.hpp"
#include "link/periodic_gate.hpp"
#include "link/service/link_event.hpp"
#include "link/stream_config.hpp"
#include "platform/oslog/logger.hpp"

#include <QObject>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::app {

// A phone that proved a key nobody approved yet: the user approves or denies it.
struct PendingApproval {
    link::LinkPeerID id;
    std::string name;
    std::string fingerprint;

    bool operator==(const PendingApproval&) const = default;
};

class LinkController : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::string fingerprint READ fingerprint CONSTANT)
    Q_PROPERTY(bool isDiscovering READ isDiscovering NOTIFY isDiscoveringChanged)
    Q_PROPERTY(std::optional<std::string> peer READ peer NOTIFY peerChanged)
    Q_PROPERTY(bool isStreamingVideo READ isStreamingVideo NOTIFY isStreamingVideoChanged)
    Q_PROPERTY(std::vector<std::string> lines READ lines NOTIFY linesChanged)
    Q_PROPERTY(bool isControlCapable READ isControlCapable NOTIFY isControlCapableChanged)
    Q_PROPERTY(std::optional<orvane::link::ControlState> controlState READ controlState NOTIFY controlStateChanged)
    Q_PROPERTY(std::optional<std::chrono::system_clock::time_point> recordStartedAt READ recordStartedAt NOTIFY
                   recordStartedAtChanged)
    Q_PROPERTY(orvane::link::LinkPath path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(orvane::app::PeerRoster roster READ roster NOTIFY rosterChanged)
    Q_PROPERTY(orvane::link::StreamResolution resolution READ resolution WRITE setResolution NOTIFY resolutionChanged)
    Q_PROPERTY(orvane::link::StreamFrameRate frameRate READ frameRate WRITE setFrameRate NOTIFY frameRateChanged)
    Q_PROPERTY(orvane::app::OutputRotation outputRotation READ outputRotation WRITE setOutputRotation NOTIFY
                   outputRotationChanged)
    Q_PROPERTY(std::optional<orvane::app::PendingApproval> pendingApproval READ pendingApproval NOTIFY
                   pendingApprovalChanged)

public:
    using WallTime = std::chrono::system_clock::time_point;

    static constexpr std::string_view logSubsystem = "com.vextor82.orvane.link";
    static constexpr std::string_view logCategory = "LinkController";
    static constexpr std::string_view identityService = "com.vextor82.orvane.link";
    static constexpr std::string_view identityAccount = "identity";
    static constexpr std::size_t maxLines = 12;
    static constexpr std::int64_t sinkRetryInterval = 30;
    static constexpr std::int64_t sinkLogInterval = 60;
    static constexpr std::string_view pongText = "pong from Mac";

    // Builds the controller from its services: settings read, identity loaded (a fresh
    // unsaved key when that fails), the link made, the stored rotation applied. Starts
    // nothing; the window's first task calls start().
    explicit LinkController(AppServices services, QObject* parent = nullptr);
    // Stops the decoder (joining its thread), then the rotator, then the sink, so no
    // frame in flight reaches anything gone.
    ~LinkController() override;
    LinkController(const LinkController&) = delete;
    LinkController& operator=(const LinkController&) = delete;

    // Published state.
    const std::string& fingerprint() const { return fingerprint_; }
    bool isDiscovering() const { return isDiscovering_; }
    const std::optional<std::string>& peer() const { return peer_; }
    bool isStreamingVideo() const { return isStreamingVideo_; }
    // Newest first, at most maxLines.
    const std::vector<std::string>& lines() const { return lines_; }
    bool isControlCapable() const { return isControlCapable_; }
    const std::optional<link::ControlState>& controlState() const { return controlState_; }
    const std::optional<WallTime>& recordStartedAt() const { return recordStartedAt_; }
    link::LinkPath path() const { return path_; }
    const PeerRoster& roster() const { return roster_; }
    link::StreamResolution resolution() const { return resolution_; }
    link::StreamFrameRate frameRate() const { return frameRate_; }
    OutputRotation outputRotation() const { return outputRotation_; }
    const std::optional<PendingApproval>& pendingApproval() const { return pendingApproval_; }
    StreamPreview* preview() const { return preview_.get(); }

    // Derived values.
    // The size of the resolution at the frame rate.
    link::StreamConfig streamConfig() const;
    const std::string& displayName() const { return displayName_; }
    // Bumped wherever the preview is cleared; frames of an older epoch are dropped.
    VideoEpoch videoEpoch() const { return videoEpoch_; }
    std::size_t framesWithoutSink() const { return framesWithoutSink_; }
    bool isAwaitingKeyframe() const { return awaitingKeyframe_; }

    // Settings: a different value is stored, then acted on; the same value does nothing.
    void setPath(link::LinkPath path);
    void setResolution(link::StreamResolution resolution);
    void setFrameRate(link::StreamFrameRate rate);
    void setOutputRotation(OutputRotation rotation);

    // Link control.
    void start();
    void stop();
    // Closes the virtual camera feed and returns the video path to waiting for a keyframe.
    void resetVideo();
    // The user's choice of phone. The current named phone again only forgets its decline
    // and recomputes the dial aim, so a declined phone can be retried.
    void select(const PeerSelection& selection);
    // Chains the dial aim's selection when it changed since the last one chained.
    void applyDialAim();
    // Trust on first use: let the pending phone link (its key is trusted from now on),
    // or refuse it. Both chain on the service and clear pendingApproval.
    void approvePending();
    void denyPending();

    // The status log: the line, capped, to the system log and the front of lines().
    void appendLine(std::string_view line);
    // Logs "→ <kind> <payload as UTF-8>" and sends the frame in a task of its own.
    void send(link::LinkFrame::Kind kind, Bytes payload);

    // Camera control: sent only while the phone is control-capable, one task each.
    void send(const link::ControlCommand& command);
    // The commands that return the phone camera to automatic, in order.
    void resetControls();
    void cancelTracking();
    void startTracking();
    void setWhiteBalanceLocked(float kelvin, float tint);
    // The control panel's throttles for swept slider values and the clock they judge by.
    SweepThrottle<link::ControlCommand>& sliderSweep() { return sliderSweep_; }
    SweepThrottle<float>& zoomSweep() { return zoomSweep_; }
    dispatch::Clock::Instant now() const { return clock_->now(); }
    WallTime wallNow() const { return wallClock_(); }

    // The event handler, called by the pump for each event in order; public for tests.
    void handleEvent(const link::LinkEvent& event);
    // One received frame.
    void handleFrame(const link::LinkFrame& frame);
    // The decoder's frame callback: any thread, holds the controller weakly.
    std::function<void(cm::SampleBufferRef)> decodedFrameHandler() const;
    // The UI-thread task of one decoded (and turned) frame: preview, then sink.
    void showDecodedFrame(const cm::SampleBufferRef& frame);

    // The media path's parts, for tests and benchmarks.
    VideoDecoder& decoder() { return *decoder_; }
    FrameRotator& rotator() { return *rotator_; }
    SinkStreamWriter& sink() { return *sink_; }
    link::LinkService& linkService() { return *link_.service; }

Q_SIGNALS:
    void isDiscoveringChanged();
    void peerChanged();
    void isStreamingVideoChanged();
    void linesChanged();
    void isControlCapableChanged();
    void controlStateChanged();
    void recordStartedAtChanged();
    void pathChanged();
    void rosterChanged();
    void resolutionChanged();
    void frameRateChanged();
    void outputRotationChanged();
    void pendingApprovalChanged();

private:
    // What the decoder's output thread reaches, held weakly there: the rotator, and the
    // controller as the UI-thread task finds it (read on the UI thread only).
    struct FrameRoad {
        std::shared_ptr<FrameRotator> rotator;
        std::weak_ptr<LinkController*> owner;
    };

    static void deliverDecodedFrame(const std::weak_ptr<FrameRoad>& road, cm::SampleBufferRef frame);

    // link_controller.cpp
    void applyPath();
    void applyStreamFormat();
    void applyOutputRotation(OutputRotation previous);
    void startPump();
    void drainLinkEvents();
    // Appends one operation on the service to the chain; it ends when the service has
    // carried out what it called.
    void chain(std::function<void(link::LinkService&)> operation);
    // Starts a new video epoch: preview cleared, keyframe awaited, gates and count reset.
    void restartVideo();
    void setPeer(std::optional<std::string> peer);
    void setDiscovering(bool discovering);
    void setStreamingVideo(bool streaming);
    void setRoster(PeerRoster roster);
    void setPendingApproval(std::optional<PendingApproval> pending);

    // link_controller_events.cpp
    void noteDecline(const link::PairingDecline& decline);
    void clearControl();

    // link_controller_frames.cpp
    void handleVideoFrame(const link::LinkFrame& frame);
    void tryOpenSink();
    void updateRecordAnchor(const link::ControlState& state);

    const oslog::Logger log_{std::string(logSubsystem), std::string(logCategory)};
    AppServices services_;
    std::string displayName_;
    LinkParts link_;
    std::string fingerprint_;
    OutputRotationStore rotationStore_;
    bool pumpStarted_ = false;
    std::unique_ptr<SerialChain> transportCommands_;
    std::unique_ptr<VideoDecoder> decoder_;
    std::shared_ptr<FrameRotator> rotator_;
    std::unique_ptr<SinkStreamWriter> sink_;
    std::unique_ptr<StreamPreview> preview_;
    std::shared_ptr<LinkController*> alive_;  // weak copies are read on the UI thread only
    std::shared_ptr<FrameRoad> road_;
    link::PeriodicGate sinkRetryGate_{sinkRetryInterval};
    link::PeriodicGate sinkLogGate_{sinkLogInterval};
    std::size_t framesWithoutSink_ = 0;
    bool awaitingKeyframe_ = true;
    VideoEpoch videoEpoch_ = 0;
    bool isDiscovering_ = false;
    std::optional<std::string> peer_;
    bool isStreamingVideo_ = false;
    std::vector<std::string> lines_;
    bool isControlCapable_ = false;
    std::optional<link::ControlState> controlState_;
    std::optional<WallTime> recordStartedAt_;
    link::LinkPath path_ = link::LinkPath::auto_;
    PeerRoster roster_;
    DialAim appliedDialAim_ = DialAim::anyDevice();
    std::optional<std::string> identifiedPeerFingerprint_;
    std::optional<PendingApproval> pendingApproval_;
    link::StreamResolution resolution_ = link::StreamResolution::hd720;
    link::StreamFrameRate frameRate_ = link::StreamFrameRate::fps30;
    OutputRotation outputRotation_ = OutputRotation::upright;
    SweepThrottle<link::ControlCommand> sliderSweep_;
    SweepThrottle<float> zoomSweep_;
    std::shared_ptr<dispatch::Clock> clock_;
    AppServices::WallClock wallClock_;
};

}  // namespace orvane::app
