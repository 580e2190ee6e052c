/*
 * Turns the stored link and stream settings into typed values and back. Each reader puts a default
 * in place of what is absent or does not parse, and each writer stores the raw form under the same
 * key. Nothing is cached here, so every read asks the store again.
 */
#include "app/core/app_settings.hpp"

namespace orvane::app::AppSettings {

link::LinkPath readPath(const defaults::Defaults& defaults) {
    const auto text = defaults.string(pathKey);
    const auto path = text ? link::linkPath(*text) : std::nullopt;
    return path.value_or(link::LinkPath::auto_);
}

PeerSelection readSelection(const defaults::Defaults& defaults) {
    auto name = defaults.string(peerSelectionKey);
    // An empty name counts as no choice, so it never becomes a named selection.
    if (!name || name->empty()) return PeerSelection::anyDevice();
    return PeerSelection::named(std::move(*name));
}

link::StreamResolution readResolution(const defaults::Defaults& defaults) {
    const auto text = defaults.string(resolutionKey);
    const auto resolution = text ? link::streamResolution(*text) : std::nullopt;
    return resolution.value_or(link::StreamResolution::hd720);
}

link::StreamFrameRate readFrameRate(const defaults::Defaults& defaults) {
    return defaults.integer(frameRateKey) == 60 ? link::StreamFrameRate::fps60 : link::StreamFrameRate::fps30;
}

void writePath(defaults::Defaults& defaults, link::LinkPath path) {
    defaults.set(pathKey, std::string(link::rawValue(path)));
}

void writeSelection(defaults::Defaults& defaults, const PeerSelection& selection) {
    if (const auto name = selection.name()) {
        defaults.set(peerSelectionKey, *name);
    } else {
        // With the key gone, readSelection falls back to any device, so no reserved text is needed
        // that a phone's name could clash with.
        defaults.remove(peerSelectionKey);
    }
}

void writeResolution(defaults::Defaults& defaults, link::StreamResolution resolution) {
    defaults.set(resolutionKey, std::string(link::rawValue(resolution)));
}

void writeFrameRate(defaults::Defaults& defaults, link::StreamFrameRate rate) {
    // Stored as an integer because readFrameRate asks for one.
    defaults.set(frameRateKey, std::int64_t{link::rawValue(rate)});
}

}  // namespace orvane::app::AppSettings
