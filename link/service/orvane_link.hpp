#pragma once
// The link service: one serialized object that owns all mutable state of one
// end of the link (the advertising listener or the browser, the connected
// peers, pairing policy and dial selection, the reconnection state) and
// reports what happens as LinkEvents and status lines.
//
// Concurrency. Everything runs on one serial executor: public operations post
// one job holding the service strongly; network callbacks and timers hold it
// weakly, run on the same executor and call the handling operation directly,
// so nothing is locked. A peer's four stored tasks (liveness ticks, connect
// watchdog, hello timer, receive loop) are cancelled in that order when it
// closes; restarts and backoff delays are not stored and check the state again
// when they run. The receive loop asks for the next chunk only after the last
// one was handled, which keeps TCP's back-pressure.

#include "link/link_crypto.hpp"
#include "link/link_frame.hpp"
#include "link/link_pairing.hpp"
#include "link/link_path.hpp"
#include "link/link_peer_table.hpp"
#include "link/link_trust_store.hpp"
#include "link/reconnection_machine.hpp"
#include "link/service/link_event.hpp"
#include "link/service/link_service.hpp"
#include "link/service/link_timings.hpp"
#include "platform/dispatch/executor.hpp"
#include "platform/net/net.hpp"
#include "platform/oslog/logger.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvane::platform::dispatch {
class SerialQueue;
}

namespace orvane::link {

// The link thread: one serial queue whose io_context also runs the network layer.
using LinkRuntime = dispatch::SerialQueue;

// The parameters of the listener, the browser and every dialed connection over a
// path: TCP, no peer-to-peer, the path's interface type, no-delay, keepalive 5/2/3.
net::Parameters linkParameters(LinkPath path);

class OrvaneLink final : public LinkService, public std::enable_shared_from_this<OrvaneLink> {
public:
    using Role = LinkSessionKeys::Role;
    using Connection = std::shared_ptr<net::Connection>;
    using PeerTable = LinkPeerTable<Connection>;
    using Slot = PeerTable::Slot;

    static constexpr std::string_view serviceType = "_orvane._tcp";
    static constexpr std::int64_t maxListenerPeers = 3;
    // The label of the link thread's queue and the log's subsystem.
    static constexpr std::string_view queueLabel = "com.vextor82.orvane.link";
    static constexpr std::string_view logSubsystem = "com.vextor82.orvane.link";
    static constexpr std::string_view logCategory = "OrvaneLink";

    // A service on an executor of the caller's (tests: a ManualExecutor). The
    // network factory must deliver on the same executor. Starts nothing, writes
    // no line and emits no event.
    static std::shared_ptr<OrvaneLink> create(std::shared_ptr<dispatch::Executor> executor,
                                              std::shared_ptr<net::Factory> net, LinkIdentity identity, Role role,
                                              std::string displayName,
                                              std::shared_ptr<LinkTrustStore> trustStore = nullptr,
                                              LinkTimings timings = {});
    // A service on the link thread, with a factory made for that queue's
    // io_context. The returned pointer deletes the service on the link thread,
    // wherever the last reference goes, so every network object dies on its own
    // thread. Call it on any thread; destroy the runtime only after the service.
    static std::shared_ptr<OrvaneLink> create(LinkRuntime& runtime, std::shared_ptr<net::Factory> net,
                                              LinkIdentity identity, Role role, std::string displayName,
                                              std::shared_ptr<LinkTrustStore> trustStore = nullptr,
                                              LinkTimings timings = {});

    // Closes the sockets and network objects it still holds, quietly: no lines, no events.
    ~OrvaneLink() override;
    OrvaneLink(const OrvaneLink&) = delete;
    OrvaneLink& operator=(const OrvaneLink&) = delete;

    // LinkService
    std::shared_ptr<LinkEventStream> events() const override { return events_; }
    const std::string& fingerprint() const override { return fingerprint_; }
    void advertise(std::string displayName) override;
    void refreshAdvertising() override;
    void discover(LinkPath path) override;
    void setReceiveLivenessEnabled(bool enabled) override;
    void setDialSelection(LinkDialSelection selection) override;
    void send(LinkFrame frame) override;
    void send(LinkFrame frame, LinkPeerID to) override;
    void stop() override;
    void approvePendingPeer(LinkPeerID id) override;
    void denyPendingPeer(LinkPeerID id) override;
    void setPairingPolicy(LinkPairingPolicy policy, std::string selectedPeerName) override;
    void forgetAllPeers() override;

private:
    struct ReceiveLoop;
    using Machine = ReconnectionMachine<LinkPeerEndpoint>;

    OrvaneLink(std::shared_ptr<dispatch::Executor> executor, std::shared_ptr<net::Factory> net,
               LinkIdentity identity, Role role, std::string displayName, std::shared_ptr<LinkTrustStore> trustStore,
               LinkTimings timings);

    template <typename F>
    void enter(F&& job);

    // core
    void stopImpl();
    // Closes every peer without telling the machine; with a reason each gets a
    // peerDisconnected event after its connection was cancelled.
    void closeAllPeers(std::optional<std::string_view> reason = std::nullopt);
    // Cancels a slot's tasks (liveness, watchdog, hello timer, receive loop) and its connection.
    static void retire(Slot& slot);
    void log(std::string line);
    void emit(LinkEvent event);

    // advertising
    void advertiseImpl(std::string displayName);
    void refreshAdvertisingImpl();
    void startListener(const std::string& displayName);
    void handleListenerState(net::State state, const std::shared_ptr<net::Listener>& reporting);
    void afterListenerRestartDelay();

    // browsing and dialing
    void discoverImpl(LinkPath path);
    void startBrowsing();
    void handleBrowserState(net::State state, const std::shared_ptr<net::Browser>& reporting);
    void afterBrowserRestartDelay();
    void handleBrowseResults(const std::vector<net::BrowseResult>& results);
    void peerReadvertised(LinkPeerID id);
    net::Endpoint endpointOnInterface(const LinkPeerEndpoint& peer, const std::vector<net::Interface>& interfaces) const;
    void discoverEndpoint(const LinkPeerEndpoint& peer);
    void performReconnectAction(const Machine::Action& action, bool backoff);
    void afterRedialDelay(const LinkPeerEndpoint& peer);
    void dial(const LinkPeerEndpoint& peer);
    void adoptConnection(Connection connection, std::string peerName);
    void rediscover();
    void afterRebrowseDelay();
    void setDialSelectionImpl(LinkDialSelection selection);
    dispatch::Clock::Duration nextBackoffDelay();

    // connection lifecycle
    void handleConnectionState(net::State state, LinkPeerID id);
    void startConnectWatchdog(LinkPeerID id);
    void connectTimedOut(LinkPeerID id);
    void startHelloTimer(LinkPeerID id);
    void helloTimerFired(LinkPeerID id);
    bool slotReadyForHelloTimeout(LinkPeerID id, dispatch::Clock::Instant now) const;
    void closePeer(LinkPeerID id, std::string reason);

    // handshake and pairing
    void beginHandshake(LinkPeerID id);
    void handleHandshakeFrame(const Bytes& payload, LinkPeerID id);
    void handleKeyConfirm(const Bytes& payload, LinkPeerID id);
    void advanceSession(const LinkSession::Event& event, const LinkPeerIdentity& peer, LinkPeerID id);
    void declineNotSelectedPeer(const LinkPeerIdentity& peer, LinkPeerID id);
    void sendSealedControl(LinkFrame::Kind kind, Bytes payload, LinkPeerID id, std::optional<std::string> closeReason);
    void sessionEstablished(const LinkPeerIdentity& peer, LinkPeerID id);
    void handshakeFailed(std::string reason, LinkPeerID id);
    void approvePendingPeerImpl(LinkPeerID id);
    void denyPendingPeerImpl(LinkPeerID id);
    void setPairingPolicyImpl(LinkPairingPolicy policy, std::string selectedPeerName);

    // send path
    // The frame's payload is sealed in place: the last recipient gets it, the others copies.
    void sendFrame(LinkFrame frame, std::optional<LinkPeerID> to);
    bool sendToSlot(LinkFrame&& frame, LinkPeerID id);
    // The wire form of the frame as pieces for one gathering send; a sealed frame
    // is framing header with the nonce and encrypted kind, the payload encrypted in
    // place, and the tag, so its payload is never copied.
    std::optional<std::vector<Bytes>> sealForSend(LinkFrame&& frame, Slot& slot) const;
    void sendCompleted(std::error_code error, LinkPeerID id);
    void noteDroppedVideoFrame(Slot& slot) const;

    // receive path
    void startReceiveLoop(const Connection& connection, LinkPeerID id);
    void armReceive(const std::shared_ptr<ReceiveLoop>& loop, const Connection& connection, LinkPeerID id);
    void receiveCompleted(const std::shared_ptr<ReceiveLoop>& loop, LinkPeerID id, std::optional<Bytes> bytes,
                          bool isComplete, std::error_code error);
    bool handleChunk(ReceiveLoop& loop, LinkPeerID id, Bytes&& chunk, std::uint64_t lastByteAt);
    void noteFramesReceived(std::int64_t count, LinkPeerID id);
    void handleInboundFrame(LinkFrame frame, LinkPeerID id, std::uint64_t lastByteAt);
    void startLiveness(LinkPeerID id);
    // Judges the peer afresh: only frames from now on count, and a peer that sends
    // none is not judged.
    static void restartLivenessJudgement(Slot& slot);
    dispatch::Task scheduleLivenessTick(LinkPeerID id);
    void livenessTaskFired(LinkPeerID id);
    bool livenessTick(LinkPeerID id);

    const oslog::Logger log_;
    const std::shared_ptr<dispatch::Executor> executor_;
    const std::shared_ptr<net::Factory> net_;
    std::shared_ptr<net::Listener> listener_;
    std::shared_ptr<net::Browser> browser_;
    PeerTable peers_;
    LinkPairingPolicy pairingPolicy_ = LinkPairingPolicy::anyPeer();
    LinkDialSelection dialSelection_ = LinkDialSelection::anyPeer();
    std::vector<LinkPeerEndpoint> lastBrowseEndpoints_;
    std::string selectedPeerName_;
    std::optional<std::string> advertisedName_;
    bool wantsDiscovery_ = false;
    LinkPath linkPath_ = LinkPath::auto_;
    bool connectedPeerVanished_ = false;
    Machine machine_;
    std::int64_t reconnectAttempts_ = 0;
    bool receiveLivenessEnabled_ = false;
    const LinkTimings timings_;
    const std::shared_ptr<LinkEventStream> events_;
    const LinkIdentity identity_;
    const Role role_;
    const std::shared_ptr<LinkTrustStore> trustStore_;
    const std::string displayName_;
    const std::string fingerprint_;
};

// The frame log text of a frame, as the send and receive lines write it: the
// kind name, then the payload in double quotes when it is valid UTF-8 (its
// first 200 characters, control characters escaped), else its size, e.g.
// `ping "liveness"` or `videoFormat 42B`.
std::string frameLogText(LinkFrame::Kind kind, ByteView payload);

// Seconds as status lines write them: "0.5 seconds", "1.0 seconds".
std::string durationText(dispatch::Clock::Duration duration);

}  // namespace orvane::link
