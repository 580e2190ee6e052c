#include "link/service/link_event.hpp"

#include <array>
#include <chrono>

namespace orvane::link {

namespace {

constexpr std::array<std::string_view, 10> eventKindNames = {
    "state",          "peerConnected",   "approvalRequired", "sessionEstablished", "peerDisconnected",
    "received",       "peersDiscovered", "peerIdentified",   "pairingDeclined",    "keyframeNeeded",
};

// Peer-chosen names and endpoint names may carry any bytes; JSON text must be UTF-8.
std::string jsonText(std::string_view text) {
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return isValidUtf8(bytes) ? std::string(text) : decodeUtf8Lossy(bytes);
}

std::string_view reasonName(PairingDecline::Reason reason) {
    switch (reason) {
        case PairingDecline::Reason::notSelected: return "notSelected";
        case PairingDecline::Reason::updateRequired: return "updateRequired";
        case PairingDecline::Reason::unknown: return "unknown";
    }
    return "unknown";
}

nlohmann::json identityJson(const LinkPeerIdentity& identity) {
    return {
        {"name", jsonText(identity.name)},
        {"fingerprint", identity.fingerprint()},
        {"publicKey_hex", toHex(identity.publicKey)},
    };
}

nlohmann::json frameJson(const LinkFrame& frame) {
    nlohmann::json out = {
        {"kind", std::string(kindName(frame.kind))},
        {"payload_hex", toHex(frame.payload)},
    };
    if (auto text = frame.text()) out["text"] = *text;
    return out;
}

std::string peerText(LinkPeerID id) { return id.description(); }

}  // namespace

std::string_view kindName(LinkEvent::Kind kind) { return eventKindNames.at(static_cast<std::size_t>(kind)); }

nlohmann::json toJson(const LinkEvent& event) {
    nlohmann::json out = {{"event", std::string(kindName(event.kind()))}};
    std::visit(
        [&out](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, LinkEvent::State>) {
                out["line"] = jsonText(e.line);
            } else if constexpr (std::is_same_v<T, LinkEvent::PeerConnected>) {
                out["peer"] = peerText(e.id);
                out["name"] = jsonText(e.name);
                out["path"] = jsonText(e.path);
            } else if constexpr (std::is_same_v<T, LinkEvent::ApprovalRequired> ||
                                 std::is_same_v<T, LinkEvent::PeerIdentified>) {
                out["peer"] = peerText(e.id);
                out["identity"] = identityJson(e.identity);
            } else if constexpr (std::is_same_v<T, LinkEvent::SessionEstablished>) {
                out["peer"] = peerText(e.id);
                out["name"] = jsonText(e.name);
            } else if constexpr (std::is_same_v<T, LinkEvent::PeerDisconnected>) {
                out["peer"] = peerText(e.id);
                out["reason"] = jsonText(e.reason);
            } else if constexpr (std::is_same_v<T, LinkEvent::Received>) {
                out["peer"] = peerText(e.id);
                out["frame"] = frameJson(e.frame);
            } else if constexpr (std::is_same_v<T, LinkEvent::PeersDiscovered>) {
                auto candidates = nlohmann::json::array();
                for (const auto& c : e.candidates) candidates.push_back({{"name", jsonText(c.name)}});
                out["candidates"] = std::move(candidates);
            } else if constexpr (std::is_same_v<T, LinkEvent::PairingDeclined>) {
                out["decline"] = {
                    {"reason", std::string(reasonName(e.decline.reason))},
                    {"selectedPeerName", jsonText(e.decline.selectedPeerName)},
                };
            }
        },
        event.value);
    return out;
}

std::uint64_t monotonicNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace orvane::link
