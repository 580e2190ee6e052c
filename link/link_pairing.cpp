#include "link/link_pairing.hpp"

#include <algorithm>

namespace orvane::link {

namespace {

constexpr std::size_t maxNameBytes = 65'535;

}  // namespace

bool LinkDialSelection::admits(std::string_view name) const {
    switch (kind_) {
    case Kind::only: return name_ == name;
    case Kind::anyPeer: return true;
    case Kind::noDevice: return false;
    }
    return false;
}

std::optional<std::string> LinkDialSelection::selectedName() const {
    if (kind_ == Kind::only) return name_;
    return std::nullopt;
}

bool LinkPairingPolicy::admits(std::string_view fingerprint) const {
    return kind_ == Kind::anyPeer || fingerprint_ == fingerprint;
}

std::optional<std::string> LinkPairingPolicy::selectedFingerprint() const {
    if (kind_ == Kind::only) return fingerprint_;
    return std::nullopt;
}

std::optional<PairingDecline::Reason> pairingDeclineReason(std::uint8_t raw) {
    switch (raw) {
    case 0: return PairingDecline::Reason::unknown;
    case 1: return PairingDecline::Reason::notSelected;
    case 2: return PairingDecline::Reason::updateRequired;
    default: return std::nullopt;
    }
}

Bytes PairingDecline::encoded() const {
    const std::size_t n = std::min(selectedPeerName.size(), maxNameBytes);
    Bytes out;
    out.reserve(3 + n);
    out.push_back(rawValue(reason));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), selectedPeerName.begin(), selectedPeerName.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::optional<PairingDecline> PairingDecline::decode(ByteView bytes) {
    if (bytes.size() < 3) return std::nullopt;
    const std::size_t n = std::size_t{bytes[1]} << 8 | bytes[2];
    if (bytes.size() < 3 + n) return std::nullopt;
    auto reason = pairingDeclineReason(bytes[0]).value_or(Reason::unknown);
    return PairingDecline{reason, decodeUtf8Lossy(bytes.subspan(3, n))};
}

LinkFrame pairingDeclinedFrame(const PairingDecline& decline) {
    return LinkFrame(LinkFrame::Kind::pairingDeclined, decline.encoded());
}

std::optional<PairingDecline> pairingDecline(const LinkFrame& frame) {
    if (frame.kind != LinkFrame::Kind::pairingDeclined) return std::nullopt;
    return PairingDecline::decode(frame.payload);
}

}  // namespace orvane::link
