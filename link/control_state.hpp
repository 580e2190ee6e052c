#pragma once
// The phone camera's full state as it reports it in `controlState` frames: a fixed
// 147-byte record. Phones running older versions send the shorter 19-, 75- and
// 131-byte records; what they lack takes the defaults written below.

#include "link/control_wire.hpp"
#include "link/geometry.hpp"
#include "link/link_frame.hpp"
#include "platform/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::link {

struct ControlState {
    using Rect = link::Rect;

    // The length of the record written today.
    static constexpr std::size_t encodedLength = 147;

    // Fields in wire order. The first 24 can be given positionally; the defaults of the
    // others are what a shorter record leaves them at.
    bool isRecording = false;
    float recordingElapsed = 0;  // seconds since the recording started
    float evBias = 0;
    bool isAELocked = false;
    std::uint8_t wbMode = 0;  // 0 automatic; other codes carried unchanged
    float wbKelvin = 0;
    float wbTint = 0;
    // From here on: absent from 19-byte records.
    bool isAFLocked = false;
    std::uint8_t exposureMode = 0;  // an ExposureModeWire raw value
    float shutterSeconds = 0;
    float iso = 0;
    float minShutter = 0.000125f;
    float maxShutter = 1.0f;
    float minISO = 20;
    float maxISO = 3200;
    float minEV = -3;
    float maxEV = 3;
    float currentISO = 0;
    float currentShutterSeconds = 0;
    std::uint8_t zoomAvailableMask = 0;   // ZoomWire bits
    std::uint8_t zoomSelectableMask = 0;  // ZoomWire bits
    float currentZoomFactor = 1.0f;
    float zoomMin = 1.0f;
    float zoomMax = 1.0f;
    // From here on: absent from 75-byte records.
    float apertureMin = 0;
    float apertureMax = 0;
    float apertureDefault = 0;
    bool apertureIsHeld = false;
    float apertureHeldValue = 0;
    float apertureLive = 0;
    std::vector<float> apertureStops{};  // at most ApertureWire::stopSlots travel
    bool trackingAvailable = false;
    TrackingPhaseWire trackingPhase = TrackingPhaseWire::off;
    // From here on: absent from 131-byte records.
    float trackingBoundsX = 0;
    float trackingBoundsY = 0;
    float trackingBoundsWidth = 0;
    float trackingBoundsHeight = 0;

    // The tracked rectangle when both its width and height are above 0.
    std::optional<Rect> trackingBounds() const;
    bool hasVariableAperture() const { return apertureMax > apertureMin; }

    // Always encodedLength bytes; stops beyond the eighth are dropped.
    Bytes encoded() const;
    // Absent below 19 bytes; bytes past the last field read are ignored.
    static std::optional<ControlState> decode(ByteView payload);

    bool operator==(const ControlState&) const = default;
};

// A `controlState` frame carrying the state.
LinkFrame controlStateFrame(const ControlState& state);
// The frame's payload read as a state, whatever the frame's kind (callers test it).
std::optional<ControlState> controlState(const LinkFrame& frame);

// A `watchPreviewJPEG` frame whose payload is the image bytes unchanged.
LinkFrame watchPreviewJPEGFrame(Bytes jpeg);
// The payload of a `watchPreviewJPEG` frame; absent for any other kind.
std::optional<Bytes> watchPreviewJPEG(const LinkFrame& frame);

}  // namespace orvane::link
