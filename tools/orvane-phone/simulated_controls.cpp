#include "tools/orvane-phone/simulated_controls.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace orvane::tools {

namespace {

constexpr float minKelvin = 2000;
constexpr float maxKelvin = 10000;
constexpr float maxTint = 150;
// The tracked box: a fifth of the picture each way, centred on the point.
constexpr float trackingBox = 0.2f;

bool finite(std::initializer_list<float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

SimulatedControls::SimulatedControls() {
    auto& s = state_;
    s.wbKelvin = 5000;
    s.exposureMode = link::rawValue(link::ExposureModeWire::program);
    s.shutterSeconds = 1.0f / 60;
    s.iso = 100;
    s.minShutter = 0.000125f;
    s.maxShutter = 1.0f;
    s.minISO = 25;
    s.maxISO = 3200;
    s.minEV = -3;
    s.maxEV = 3;
    s.currentISO = s.iso;
    s.currentShutterSeconds = s.shutterSeconds;
    s.zoomAvailableMask = 0b111;  // 0.5×, 1× and 2× lenses
    s.zoomSelectableMask = 0b111;
    s.currentZoomFactor = 1;
    s.zoomMin = 0.5f;
    s.zoomMax = 10;
    s.apertureMin = 1.5f;
    s.apertureMax = 2.4f;
    s.apertureDefault = 1.5f;
    s.apertureHeldValue = 1.5f;
    s.apertureLive = 1.5f;
    s.apertureStops = {1.5f, 2.4f};
    s.trackingAvailable = true;
}

bool SimulatedControls::apply(const link::ControlCommand& command, Instant now) {
    using C = link::ControlCommand;
    const auto before = state_;
    auto& s = state_;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::SetRecording>) {
                if (c.recording && !s.isRecording) recordingSince_ = now;
                if (!c.recording) recordingSince_.reset();
                s.isRecording = c.recording;
            } else if constexpr (std::is_same_v<T, C::SetEVBias>) {
                if (finite({c.bias})) s.evBias = std::clamp(c.bias, s.minEV, s.maxEV);
            } else if constexpr (std::is_same_v<T, C::SetAELock>) {
                s.isAELocked = c.locked;
            } else if constexpr (std::is_same_v<T, C::SetWhiteBalanceAuto>) {
                s.wbMode = 0;
            } else if constexpr (std::is_same_v<T, C::SetWhiteBalanceLocked>) {
                if (finite({c.kelvin, c.tint})) {
                    s.wbMode = 1;
                    s.wbKelvin = std::clamp(c.kelvin, minKelvin, maxKelvin);
                    s.wbTint = std::clamp(c.tint, -maxTint, maxTint);
                }
            } else if constexpr (std::is_same_v<T, C::SetAFLock>) {
                s.isAFLocked = c.locked;
            } else if constexpr (std::is_same_v<T, C::SetExposureMode>) {
                if (link::exposureModeFromRawValue(c.mode)) s.exposureMode = c.mode;
            } else if constexpr (std::is_same_v<T, C::SetShutter>) {
                if (finite({c.seconds})) {
                    s.shutterSeconds = std::clamp(c.seconds, s.minShutter, s.maxShutter);
                    s.currentShutterSeconds = s.shutterSeconds;
                }
            } else if constexpr (std::is_same_v<T, C::SetISO>) {
                if (finite({c.iso})) {
                    s.iso = std::clamp(c.iso, s.minISO, s.maxISO);
                    s.currentISO = s.iso;
                }
            } else if constexpr (std::is_same_v<T, C::SetZoom>) {
                if (finite({c.factor})) s.currentZoomFactor = std::clamp(c.factor, s.zoomMin, s.zoomMax);
            } else if constexpr (std::is_same_v<T, C::SetAperture>) {
                if (c.mode == link::ApertureWire::Mode::automatic) {
                    s.apertureIsHeld = false;
                    s.apertureLive = s.apertureDefault;
                } else if (finite({c.value})) {
                    s.apertureIsHeld = true;
                    s.apertureHeldValue = std::clamp(c.value, s.apertureMin, s.apertureMax);
                    s.apertureLive = s.apertureHeldValue;
                }
            } else if constexpr (std::is_same_v<T, C::StartTracking>) {
                if (s.trackingAvailable && finite({c.x, c.y})) {
                    const float half = trackingBox / 2;
                    s.trackingPhase = link::TrackingPhaseWire::acquired;
                    s.trackingBoundsX = std::clamp(c.x - half, 0.0f, 1 - trackingBox);
                    s.trackingBoundsY = std::clamp(c.y - half, 0.0f, 1 - trackingBox);
                    s.trackingBoundsWidth = trackingBox;
                    s.trackingBoundsHeight = trackingBox;
                }
            } else if constexpr (std::is_same_v<T, C::CancelTracking>) {
                s.trackingPhase = link::TrackingPhaseWire::off;
                s.trackingBoundsX = s.trackingBoundsY = s.trackingBoundsWidth = s.trackingBoundsHeight = 0;
            }
            // tap and capturePhoto act on the picture, not on the settings.
        },
        command.value);
    return !(state_ == before);
}

link::ControlState SimulatedControls::state(Instant now) const {
    auto s = state_;
    if (recordingSince_) s.recordingElapsed = std::chrono::duration<float>(now - *recordingSince_).count();
    return s;
}

}  // namespace orvane::tools
