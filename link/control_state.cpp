#include "link/control_state.hpp"

#include <algorithm>

namespace orvane::link {

namespace {

// Record tiers: the payload's length decides how much of the record is read.
constexpr std::size_t basicLength = 19;      // recording, EV, AE lock, white balance
constexpr std::size_t exposureLength = 75;   // + AF lock, exposure, zoom
constexpr std::size_t apertureLength = 131;  // + aperture, stops, tracking phase

constexpr std::size_t stopCountOffset = 96;

void appendFlag(Bytes& out, bool flag) { out.push_back(flag ? 1 : 0); }

}  // namespace

std::optional<ControlState::Rect> ControlState::trackingBounds() const {
    if (!(trackingBoundsWidth > 0 && trackingBoundsHeight > 0)) return std::nullopt;
    return Rect{trackingBoundsX, trackingBoundsY, trackingBoundsWidth, trackingBoundsHeight};
}

Bytes ControlState::encoded() const {
    Bytes out;
    out.reserve(encodedLength);
    appendFlag(out, isRecording);
    appendMilli(out, recordingElapsed);
    appendMilli(out, evBias);
    appendFlag(out, isAELocked);
    out.push_back(wbMode);
    appendMilli(out, wbKelvin);
    appendMilli(out, wbTint);

    appendFlag(out, isAFLocked);
    out.push_back(exposureMode);
    appendMicro(out, shutterSeconds);
    appendMilli(out, iso);
    appendMicro(out, minShutter);
    appendMicro(out, maxShutter);
    appendMilli(out, minISO);
    appendMilli(out, maxISO);
    appendMilli(out, minEV);
    appendMilli(out, maxEV);
    appendMilli(out, currentISO);
    appendMicro(out, currentShutterSeconds);
    out.push_back(zoomAvailableMask);
    out.push_back(zoomSelectableMask);
    appendMilli(out, currentZoomFactor);
    appendMilli(out, zoomMin);
    appendMilli(out, zoomMax);

    appendMilli(out, apertureMin);
    appendMilli(out, apertureMax);
    appendMilli(out, apertureDefault);
    appendFlag(out, apertureIsHeld);
    appendMilli(out, apertureHeldValue);
    appendMilli(out, apertureLive);
    const std::size_t count = std::min(apertureStops.size(), ApertureWire::stopSlots);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < ApertureWire::stopSlots; ++i) appendMilli(out, i < count ? apertureStops[i] : 0.0f);
    appendFlag(out, trackingAvailable);
    out.push_back(rawValue(trackingPhase));

    appendMilli(out, trackingBoundsX);
    appendMilli(out, trackingBoundsY);
    appendMilli(out, trackingBoundsWidth);
    appendMilli(out, trackingBoundsHeight);
    return out;
}

std::optional<ControlState> ControlState::decode(ByteView p) {
    if (p.size() < basicLength) return std::nullopt;
    auto flag = [&](std::size_t at) { return p[at] != 0; };
    auto milli = [&](std::size_t at) { return readMilli(p, at); };
    auto micro = [&](std::size_t at) { return readMicro(p, at); };

    ControlState s;
    s.isRecording = flag(0);
    s.recordingElapsed = milli(1);
    s.evBias = milli(5);
    s.isAELocked = flag(9);
    s.wbMode = p[10];
    s.wbKelvin = milli(11);
    s.wbTint = milli(15);
    if (p.size() < exposureLength) return s;

    s.isAFLocked = flag(19);
    s.exposureMode = p[20];
    s.shutterSeconds = micro(21);
    s.iso = milli(25);
    s.minShutter = micro(29);
    s.maxShutter = micro(33);
    s.minISO = milli(37);
    s.maxISO = milli(41);
    s.minEV = milli(45);
    s.maxEV = milli(49);
    s.currentISO = milli(53);
    s.currentShutterSeconds = micro(57);
    s.zoomAvailableMask = p[61];
    s.zoomSelectableMask = p[62];
    s.currentZoomFactor = milli(63);
    s.zoomMin = milli(67);
    s.zoomMax = milli(71);
    if (p.size() < apertureLength) return s;

    s.apertureMin = milli(75);
    s.apertureMax = milli(79);
    s.apertureDefault = milli(83);
    s.apertureIsHeld = flag(87);
    s.apertureHeldValue = milli(88);
    s.apertureLive = milli(92);
    const std::size_t count = std::min<std::size_t>(p[stopCountOffset], ApertureWire::stopSlots);
    for (std::size_t i = 0; i < count; ++i) s.apertureStops.push_back(milli(stopCountOffset + 1 + 4 * i));
    s.trackingAvailable = flag(129);
    s.trackingPhase = trackingPhaseFromCode(p[130]);
    if (p.size() < encodedLength) return s;

    s.trackingBoundsX = milli(131);
    s.trackingBoundsY = milli(135);
    s.trackingBoundsWidth = milli(139);
    s.trackingBoundsHeight = milli(143);
    return s;
}

LinkFrame controlStateFrame(const ControlState& state) {
    return LinkFrame(LinkFrame::Kind::controlState, state.encoded());
}

std::optional<ControlState> controlState(const LinkFrame& frame) { return ControlState::decode(frame.payload); }

LinkFrame watchPreviewJPEGFrame(Bytes jpeg) { return LinkFrame(LinkFrame::Kind::watchPreviewJPEG, std::move(jpeg)); }

std::optional<Bytes> watchPreviewJPEG(const LinkFrame& frame) {
    if (frame.kind != LinkFrame::Kind::watchPreviewJPEG) return std::nullopt;
    return frame.payload;
}

}  // namespace orvane::link
