#pragma once
// A link service in memory for the controller's tests and the window's: it records
// every call with a sequence number and holds back the completion the controller waits
// for after each reconfiguration, so a test completes chained operations by hand and
// sees what was called while one was still running. Events are emitted into its stream
// as the real service would.

#include "link/service/link_service.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::apptest {

class FakeLinkService final : public link::LinkService {
public:
    struct Call {
        std::uint64_t sequence;
        // "discover usb", "setReceiveLivenessEnabled true", "stop", "setDialSelection only A",
        // "setDialSelection anyPeer", "setDialSelection noDevice", "send hello",
        // "approvePendingPeer peer#1", "denyPendingPeer peer#1", …
        std::string text;
        bool operator==(const Call&) const = default;
    };

    // Every call so far, in order.
    std::vector<Call> calls;
    // The frames sent, in order.
    std::vector<link::LinkFrame> sentFrames;
    // Completions run at once instead of waiting for completeNext().
    bool completesAtOnce = false;

    std::shared_ptr<link::LinkEventStream> events() const override { return events_; }
    const std::string& fingerprint() const override { return fingerprint_; }
    void advertise(std::string displayName) override { record("advertise " + displayName); }
    void refreshAdvertising() override { record("refreshAdvertising"); }
    void discover(link::LinkPath path) override;
    void setReceiveLivenessEnabled(bool enabled) override;
    void setDialSelection(link::LinkDialSelection selection) override;
    void send(link::LinkFrame frame) override;
    void send(link::LinkFrame frame, link::LinkPeerID to) override;
    void stop() override { record("stop"); }
    void approvePendingPeer(link::LinkPeerID id) override { record("approvePendingPeer " + id.description()); }
    void denyPendingPeer(link::LinkPeerID id) override { record("denyPendingPeer " + id.description()); }
    void setPairingPolicy(link::LinkPairingPolicy policy, std::string selectedPeerName) override;
    void forgetAllPeers() override { record("forgetAllPeers"); }

    // The barrier the controller is given: recorded as "(done)" when it completes.
    void afterPendingOperations(std::function<void()> then);
    // Completions waiting to be run by the test.
    std::size_t pendingCompletions() const { return pending_.size(); }
    // Runs the oldest waiting completion; false when none waits.
    bool completeNext();

    // The call texts without sequence numbers, optionally only those not sends.
    std::vector<std::string> callTexts(bool withoutSends = false) const;
    // The kinds' names of the frames sent, e.g. "hello", "streamConfig".
    std::vector<std::string> sentKinds() const;
    void clearCalls();

    // Reports an event to the controller.
    void emitEvent(link::LinkEvent event) { events_->yield(std::move(event)); }

private:
    void record(std::string text);

    std::shared_ptr<link::LinkEventStream> events_ = std::make_shared<link::LinkEventStream>();
    std::string fingerprint_ = "0000-0000-0000-0000";
    std::uint64_t sequence_ = 0;
    std::deque<std::function<void()>> pending_;
};

}  // namespace orvane::apptest
