#pragma once
// Who may pair with whom: the dialer's choice of which discovered peer it calls,
// the listener's choice of which dialer it accepts, and the notice a listener
// sends before closing a connection it refuses.

#include "link/link_frame.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::link {

// Which discovered peer the dialer may call.
class LinkDialSelection {
public:
    enum class Kind { only, anyPeer, noDevice };

    // Only the peer advertised under exactly this name.
    static LinkDialSelection only(std::string name) { return {Kind::only, std::move(name)}; }
    static LinkDialSelection anyPeer() { return {Kind::anyPeer, {}}; }
    static LinkDialSelection noDevice() { return {Kind::noDevice, {}}; }

    Kind kind() const { return kind_; }
    // Case-sensitive comparison of the advertised name.
    bool admits(std::string_view name) const;
    // The name of `only`; absent otherwise.
    std::optional<std::string> selectedName() const;
    bool dialsAnything() const { return kind_ != Kind::noDevice; }

    bool operator==(const LinkDialSelection&) const = default;

private:
    LinkDialSelection(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    Kind kind_;
    std::string name_;  // empty unless kind_ is only
};

// Which dialer the listener accepts, judged on the fingerprint of the long-term key
// its hello announces.
class LinkPairingPolicy {
public:
    enum class Kind { only, anyPeer };

    // Only the dialer whose key has exactly this fingerprint text (upper-case).
    static LinkPairingPolicy only(std::string fingerprint) { return {Kind::only, std::move(fingerprint)}; }
    static LinkPairingPolicy anyPeer() { return {Kind::anyPeer, {}}; }

    Kind kind() const { return kind_; }
    bool admits(std::string_view fingerprint) const;
    // The fingerprint of `only`; absent for anyPeer.
    std::optional<std::string> selectedFingerprint() const;

    bool operator==(const LinkPairingPolicy&) const = default;

private:
    LinkPairingPolicy(Kind kind, std::string fingerprint) : kind_(kind), fingerprint_(std::move(fingerprint)) {}
    Kind kind_;
    std::string fingerprint_;  // empty unless kind_ is only
};

// Why a listener refused this dialer. Wire form (the payload of a pairingDeclined
// frame): reason byte, name length N (2 bytes big-endian), N bytes of UTF-8 name.
struct PairingDecline {
    enum class Reason : std::uint8_t {
        notSelected = 1,     // the listener is set to pair with another device
        updateRequired = 2,  // the dialer speaks an older protocol and must be updated
        unknown = 0,         // a reason byte this build does not know
    };

    Reason reason;
    // The device the listener selected instead; empty when none applies.
    std::string selectedPeerName;

    // The name is cut to its first 65,535 bytes, which may split a character.
    Bytes encoded() const;
    // Absent when the bytes are shorter than the header or the name they announce.
    // Unknown reason bytes read as unknown, invalid UTF-8 becomes U+FFFD, and
    // bytes after the name are ignored.
    static std::optional<PairingDecline> decode(ByteView bytes);

    bool operator==(const PairingDecline&) const = default;
};

// unknown for 0, notSelected for 1, updateRequired for 2; absent for 3 to 255.
std::optional<PairingDecline::Reason> pairingDeclineReason(std::uint8_t rawValue);
inline std::uint8_t rawValue(PairingDecline::Reason reason) { return static_cast<std::uint8_t>(reason); }

// A pairingDeclined frame carrying the decline.
LinkFrame pairingDeclinedFrame(const PairingDecline& decline);
// The decline a pairingDeclined frame carries; absent for any other kind or a
// payload that does not decode.
std::optional<PairingDecline> pairingDecline(const LinkFrame& frame);

}  // namespace orvane::link
