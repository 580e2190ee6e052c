#pragma once
// What a client of the link (the app's controller, the tools) depends on: the
// link service's operations and its event stream. OrvaneLink implements it;
// the controller's tests use a fake.
//
// Every operation may be called from any thread. Each one enters the service
// as one job on its serial executor, and jobs run in the order they were
// posted, so a stop followed by a discover runs in that order. Operations
// report nothing to the caller; what happens shows in the events.

#include "link/link_frame.hpp"
#include "link/link_pairing.hpp"
#include "link/link_path.hpp"
#include "link/link_peer_table.hpp"
#include "link/service/link_event.hpp"

#include <memory>
#include <string>

namespace orvane::link {

class LinkService {
public:
    virtual ~LinkService() = default;

    // The same stream for the service's whole life; read without entering the service.
    virtual std::shared_ptr<LinkEventStream> events() const = 0;
    // This end's short fingerprint; a constant.
    virtual const std::string& fingerprint() const = 0;

    // Listener side: advertise under a name and accept dialers, replacing
    // whatever the service was doing.
    virtual void advertise(std::string displayName) = 0;
    // Makes the listener again unless it is ready.
    virtual void refreshAdvertising() = 0;

    // Dialer side: browse over a path and dial what the dial selection admits.
    virtual void discover(LinkPath path) = 0;
    // Read when a connection becomes ready: start its receive-liveness ticks or not.
    virtual void setReceiveLivenessEnabled(bool enabled) = 0;
    virtual void setDialSelection(LinkDialSelection selection) = 0;

    // To every peer whose session is established.
    virtual void send(LinkFrame frame) = 0;
    // To one peer: a handshake frame at any time, anything else once established.
    virtual void send(LinkFrame frame, LinkPeerID to) = 0;

    // Ends discovery, advertising and every connection, without events.
    virtual void stop() = 0;

    virtual void approvePendingPeer(LinkPeerID id) = 0;
    virtual void denyPendingPeer(LinkPeerID id) = 0;
    // Applies to hellos handled afterwards; selectedPeerName goes into notSelected declines.
    virtual void setPairingPolicy(LinkPairingPolicy policy, std::string selectedPeerName) = 0;
    // Empties the trust store, if the service has one.
    virtual void forgetAllPeers() = 0;
};

}  // namespace orvane::link
