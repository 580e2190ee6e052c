#pragma once
// The controller's settings in the user's defaults: key names and pure readers and
// writers. Every reader falls back silently on a missing or unreadable value. The
// output rotation has its own store (output_rotation.hpp).

#include "app/core/peer_roster.hpp"
#include "link/link_path.hpp"
#include "link/stream_config.hpp"
#include "platform/defaults/defaults.hpp"

#include <string_view>

namespace orvane::app::AppSettings {

inline constexpr std::string_view pathKey = "link.path";
inline constexpr std::string_view peerSelectionKey = "link.peerSelection";
inline constexpr std::string_view resolutionKey = "stream.resolution";
inline constexpr std::string_view frameRateKey = "stream.frameRate";

// The text "auto", "usb" or "wifi"; anything else (another text, a number, nothing) is auto.
link::LinkPath readPath(const defaults::Defaults& defaults);
// A non-empty text names the phone; an empty text, a non-text or nothing is any device.
PeerSelection readSelection(const defaults::Defaults& defaults);
// The text "hd720", "hd1080" or "uhd4K"; anything else is hd720.
link::StreamResolution readResolution(const defaults::Defaults& defaults);
// 60 fps only for the integer 60; the text "60", other numbers or nothing give 30 fps.
link::StreamFrameRate readFrameRate(const defaults::Defaults& defaults);

void writePath(defaults::Defaults& defaults, link::LinkPath path);
// The name for a named phone; any device removes the key.
void writeSelection(defaults::Defaults& defaults, const PeerSelection& selection);
void writeResolution(defaults::Defaults& defaults, link::StreamResolution resolution);
void writeFrameRate(defaults::Defaults& defaults, link::StreamFrameRate rate);

}  // namespace orvane::app::AppSettings
