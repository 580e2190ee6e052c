#include "app/core/peer_roster.hpp"

namespace orvane::app {

std::optional<std::string> PeerSelection::name() const {
    if (kind_ == Kind::anyDevice) return std::nullopt;
    return name_;
}

link::LinkDialSelection DialAim::dialSelection() const {
    switch (kind_) {
    case Kind::only: return link::LinkDialSelection::only(name_);
    case Kind::anyDevice: return link::LinkDialSelection::anyPeer();
    case Kind::nothing: break;
    }
    return link::LinkDialSelection::noDevice();
}

std::string PeerRow::statusText() const {
    if (decline) {
        if (decline->kind() == DeclineNote::Kind::updateRequired) {
            return "Orvane on " + name + " is newer than this app, update OrvaneCam";
        }
        return "Not selected on " + name + " (it chose " + decline->otherDevice() + ")";
    }
    if (isSelected) return isReachable ? "Selected" : "Selected — not on the network right now";
    return isReachable ? "Available" : "Not on the network right now";
}

// std::set and std::map order std::string by its bytes, and UTF-8's byte order is the
// order of the code points, which is the name ordering.
std::vector<PeerRow> PeerRoster::rows() const {
    std::set<std::string> names = reachable;
    for (const auto& [name, note] : declines) names.insert(name);
    if (const auto selected = selection.name()) names.insert(*selected);
    std::vector<PeerRow> rows;
    rows.reserve(names.size());
    for (const auto& name : names) {
        PeerRow row{name, std::nullopt, reachable.contains(name), selection == PeerSelection::named(name), std::nullopt};
        if (auto f = fingerprints.find(name); f != fingerprints.end()) row.fingerprint = f->second;
        if (auto d = declines.find(name); d != declines.end()) row.decline = d->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

DialAim PeerRoster::dialAim() const {
    if (const auto selected = selection.name()) {
        return declines.contains(*selected) ? DialAim::nothing() : DialAim::only(*selected);
    }
    if (declines.empty()) return DialAim::anyDevice();
    for (const auto& name : reachable) {
        if (!declines.contains(name)) return DialAim::only(name);
    }
    return DialAim::nothing();
}

}  // namespace orvane::app

std::size_t std::hash<orvane::app::PeerSelection>::operator()(const orvane::app::PeerSelection& selection) const noexcept {
    const auto name = selection.name();
    if (!name) return std::hash<int>{}(0);
    const std::size_t h = std::hash<int>{}(1);
    return h ^ (std::hash<std::string>{}(*name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
