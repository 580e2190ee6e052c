// The controller's state, settings, link control, status log and frame sends.

#include "app/core/link_controller.hpp"

#include "app/core/app_settings.hpp"
#include "app/core/display_text.hpp"
#include "app/core/ui_dispatch.hpp"
#include "link/link_peer_identity.hpp"

#include <cmath>

namespace orvane::app {

LinkController::LinkController(AppServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      sliderSweep_([](const link::ControlCommand& a, const link::ControlCommand& b) { return a == b; }),
      zoomSweep_([](const float& a, const float& b) { return std::fabs(a - b) < 0.01f; }) {
    if (!services_.standardDefaults) services_.standardDefaults = std::make_shared<defaults::MemoryDefaults>();
    if (!services_.defaults) services_.defaults = services_.standardDefaults;
    clock_ = services_.clock ? services_.clock : dispatch::SteadyClock::shared();
    wallClock_ = services_.wallClock ? services_.wallClock : [] { return std::chrono::system_clock::now(); };
    displayName_ = services_.displayName.empty() ? std::string("Mac") : services_.displayName;
    alive_ = std::make_shared<LinkController*>(this);

    transportCommands_ = std::make_unique<SerialChain>(this);
    decoder_ = std::make_unique<VideoDecoder>(services_.hevcSessions);
    rotator_ = FrameRotator::make(services_.rotate, services_.rotatorPools);
    sink_ = std::make_unique<SinkStreamWriter>(services_.cameraBus);
    preview_ = std::make_unique<StreamPreview>();
    road_ = std::make_shared<FrameRoad>(FrameRoad{rotator_, alive_});

    const auto& settings = *services_.standardDefaults;
    path_ = AppSettings::readPath(settings);
    roster_.selection = AppSettings::readSelection(settings);
    resolution_ = AppSettings::readResolution(settings);
    frameRate_ = AppSettings::readFrameRate(settings);
    rotationStore_ = OutputRotationStore{services_.defaults};

    // A keychain that cannot be read costs this run its known identity, not the link.
    std::optional<link::LinkIdentity> identity;
    try {
        if (services_.loadIdentity) identity = services_.loadIdentity();
    } catch (...) {
    }
    if (!identity) identity.emplace();
    fingerprint_ = link::LinkFingerprint::shortOf(identity->publicKey());
    if (services_.makeLink) link_ = services_.makeLink(std::move(*identity), displayName_, services_.trustStore);

    const OutputRotation previous = outputRotation_;
    outputRotation_ = rotationStore_.load();
    applyOutputRotation(previous);
    rotator_->setRotation(outputRotation_);
}

LinkController::~LinkController() {
    // In the order pictures flow, so nothing in flight reaches a part that is gone.
    decoder_->setOnFrame({});
    decoder_.reset();
    road_.reset();
    rotator_.reset();
    if (sink_->isRunning()) sink_->stop();
    sink_.reset();
    if (link_.service && pumpStarted_) link_.service->events()->setNotifier({});
    transportCommands_.reset();
    link_ = {};
}

link::StreamConfig LinkController::streamConfig() const {
    return link::StreamConfig{link::width(resolution_), link::height(resolution_), link::rawValue(frameRate_)};
}

// Settings

void LinkController::setPath(link::LinkPath path) {
    if (path == path_) return;
    AppSettings::writePath(*services_.standardDefaults, path);
    path_ = path;
    Q_EMIT pathChanged();
    applyPath();
}

void LinkController::setResolution(link::StreamResolution resolution) {
    if (resolution == resolution_) return;
    AppSettings::writeResolution(*services_.standardDefaults, resolution);
    resolution_ = resolution;
    Q_EMIT resolutionChanged();
    applyStreamFormat();
}

void LinkController::setFrameRate(link::StreamFrameRate rate) {
    if (rate == frameRate_) return;
    AppSettings::writeFrameRate(*services_.standardDefaults, rate);
    frameRate_ = rate;
    Q_EMIT frameRateChanged();
    applyStreamFormat();
}

void LinkController::setOutputRotation(OutputRotation rotation) {
    const OutputRotation previous = outputRotation_;
    if (rotation == previous) return;
    outputRotation_ = rotation;
    Q_EMIT outputRotationChanged();
    applyOutputRotation(previous);
}

void LinkController::applyPath() {
    appendLine("link path → " + std::string(link::title(path_)));
    if (!isDiscovering_) return;
    setPeer(std::nullopt);
    restartVideo();
    // The service closes its connections without telling us, so nothing of the old
    // phone may stay: its controls, its fingerprint, its pending approval.
    clearControl();
    identifiedPeerFingerprint_.reset();
    setPendingApproval(std::nullopt);
    const link::LinkPath path = path_;
    chain([path](link::LinkService& service) {
        service.stop();
        service.setReceiveLivenessEnabled(true);
        service.discover(path);
    });
}

void LinkController::applyStreamFormat() {
    const link::StreamConfig config = streamConfig();
    appendLine("stream format → " + config.title());
    if (!isDiscovering_) return;
    send(link::LinkFrame::Kind::streamConfig, config.encoded());
    resetVideo();
}

void LinkController::applyOutputRotation(OutputRotation previous) {
    if (outputRotation_ == previous) return;
    rotationStore_.defaults->set(OutputRotationStore::key, std::int64_t{rawValue(outputRotation_)});
    rotator_->setRotation(outputRotation_);
    appendLine("output rotation → " + std::string(title(outputRotation_)));
}

// Link control

void LinkController::start() {
    setDiscovering(true);
    setPeer(std::nullopt);
    appendLine("discovering _orvane._tcp…");
    decoder_->setOnFrame(decodedFrameHandler());
    startPump();
    applyDialAim();
    const link::LinkPath path = path_;
    chain([path](link::LinkService& service) {
        service.setReceiveLivenessEnabled(true);
        service.discover(path);
    });
}

void LinkController::stop() {
    chain([](link::LinkService& service) { service.stop(); });
    resetVideo();
    setDiscovering(false);
    setPeer(std::nullopt);
    // As with a path change: the connections close without a disconnect event.
    clearControl();
    identifiedPeerFingerprint_.reset();
    setPendingApproval(std::nullopt);
    appendLine("stopped");
}

void LinkController::resetVideo() {
    if (isStreamingVideo_) {
        sink_->stop();
        setStreamingVideo(false);
    }
    restartVideo();
}

void LinkController::restartVideo() {
    preview_->clear();
    decoder_->setVideoEpoch(++videoEpoch_);
    awaitingKeyframe_ = true;
    sinkRetryGate_.reset();
    sinkLogGate_.reset();
    framesWithoutSink_ = 0;
}

void LinkController::select(const PeerSelection& selection) {
    if (selection == roster_.selection) {
        // The chosen phone again: a retry of a phone that declined.
        if (const auto name = selection.name(); name && roster_.declines.contains(*name)) {
            PeerRoster roster = roster_;
            roster.declines.erase(*name);
            setRoster(std::move(roster));
            applyDialAim();
        }
        return;
    }
    PeerRoster roster = roster_;
    roster.selection = selection;
    if (const auto name = selection.name()) roster.declines.erase(*name);
    setRoster(std::move(roster));
    AppSettings::writeSelection(*services_.standardDefaults, selection);
    appendLine("link with → " + selection.name().value_or("Any device"));
    applyDialAim();
}

void LinkController::applyDialAim() {
    const DialAim aim = roster_.dialAim();
    if (aim == appliedDialAim_) return;
    appliedDialAim_ = aim;
    chain([selection = aim.dialSelection()](link::LinkService& service) { service.setDialSelection(selection); });
}

void LinkController::approvePending() {
    if (!pendingApproval_) return;
    const link::LinkPeerID id = pendingApproval_->id;
    setPendingApproval(std::nullopt);
    chain([id](link::LinkService& service) { service.approvePendingPeer(id); });
}

void LinkController::denyPending() {
    if (!pendingApproval_) return;
    const link::LinkPeerID id = pendingApproval_->id;
    setPendingApproval(std::nullopt);
    chain([id](link::LinkService& service) { service.denyPendingPeer(id); });
}

void LinkController::chain(std::function<void(link::LinkService&)> operation) {
    if (!link_.service) return;
    transportCommands_->append(
        [service = link_.service, after = link_.afterPendingOperations, operation](SerialChain::Done done) {
            operation(*service);
            if (after) {
                after(std::move(done));
            } else {
                done();
            }
        });
}

void LinkController::startPump() {
    if (pumpStarted_ || !link_.service) return;
    pumpStarted_ = true;
    // The notifier runs on the service's thread; the drain runs on the UI thread,
    // where the controller can be checked.
    link_.service->events()->setNotifier([alive = std::weak_ptr<LinkController*>(alive_)] {
        ui::postToUiThread([alive] {
            if (auto controller = alive.lock()) (*controller)->drainLinkEvents();
        });
    });
}

void LinkController::drainLinkEvents() {
    // One event per task, so a burst of events never holds the UI thread for long.
    auto event = link_.service->events()->tryNext();
    if (!event) return;
    handleEvent(*event);
    ui::post(this, [this] { drainLinkEvents(); });
}

// Status log and sends

void LinkController::appendLine(std::string_view line) {
    std::string capped = DisplayText::capped(line);
    log_.info("{}", capped);
    lines_.insert(lines_.begin(), std::move(capped));
    if (lines_.size() > maxLines) lines_.pop_back();
    Q_EMIT linesChanged();
}

void LinkController::send(link::LinkFrame::Kind kind, Bytes payload) {
    appendLine("→ " + std::string(link::kindName(kind)) + " " + DisplayText::payloadText(payload));
    if (!link_.service) return;
    auto frame = std::make_shared<const link::LinkFrame>(kind, std::move(payload));
    ui::post(this, [service = link_.service, frame] { service->send(*frame); });
}

// Published setters

void LinkController::setPeer(std::optional<std::string> peer) {
    if (peer == peer_) return;
    peer_ = std::move(peer);
    Q_EMIT peerChanged();
}

void LinkController::setDiscovering(bool discovering) {
    if (discovering == isDiscovering_) return;
    isDiscovering_ = discovering;
    Q_EMIT isDiscoveringChanged();
}

void LinkController::setStreamingVideo(bool streaming) {
    if (streaming == isStreamingVideo_) return;
    isStreamingVideo_ = streaming;
    Q_EMIT isStreamingVideoChanged();
}

void LinkController::setRoster(PeerRoster roster) {
    if (roster == roster_) return;
    roster_ = std::move(roster);
    Q_EMIT rosterChanged();
}

void LinkController::setPendingApproval(std::optional<PendingApproval> pending) {
    if (pending == pendingApproval_) return;
    pendingApproval_ = std::move(pending);
    Q_EMIT pendingApprovalChanged();
}

}  // namespace orvane::app
