// Feeds arbitrary bytes to the camera state reader and shows what it read the way the
// control panel does. A state that reads must write back as a full record that reads
// again.
#include "link/control_display.hpp"
#include "link/control_state.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    using namespace orvane::link;
    const ByteView input(data, size);
    const auto state = ControlState::decode(input);
    if (!state) return 0;

    const Bytes record = state->encoded();
    if (record.size() != ControlState::encodedLength) __builtin_trap();
    const auto reread = ControlState::decode(record);
    if (!reread || reread->apertureStops.size() != state->apertureStops.size()) __builtin_trap();

    (void)ControlDisplay::shutterText(state->shutterSeconds);
    (void)ControlDisplay::shutterText(state->currentShutterSeconds);
    (void)ControlDisplay::isoText(state->currentISO);
    (void)ControlDisplay::apertureText(state->apertureLive);
    (void)ControlDisplay::sliderRange(state->minEV, state->maxEV);
    (void)ZoomWire::badgeLabel(state->currentZoomFactor);
    for (const auto& chip : ZoomWire::chips(state->zoomAvailableMask)) {
        (void)ZoomWire::isActive(chip.factor, state->currentZoomFactor);
    }
    (void)state->trackingBounds();
    const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
    const auto anchor = RecordAnchor::updated(std::nullopt, state->isRecording, state->recordingElapsed, now);
    (void)ControlDisplay::elapsedText(anchor, now);
    (void)RemoteAutoReset::commands(*state);
    return 0;
}
