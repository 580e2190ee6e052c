/*
 * Translates one camera state into the rows and sliders the control panel shows. Each slider
 * function copies what it needs into a SliderSpec, and its callbacks capture values rather than
 * the state, so a spec can outlive the state it came from. The command callbacks only build a
 * command; sending it is left to the caller.
 */
#include "app/ui/camera_control_sliders.hpp"

#include "link/control_display.hpp"

#include <cmath>

namespace orvane::app::ui {

using link::ControlCommand;
using link::ControlDisplay::sliderRange;
using link::ControlState;

// The order matters: the panel lays the rows out in it and compares whole lists to detect a
// change.
std::vector<ExposureRow> exposureRows(std::uint8_t exposureMode) {
    switch (exposureMode) {
        case 1: return {ExposureRow::shutterSlider, ExposureRow::autoISO};
        case 2: return {ExposureRow::isoSlider, ExposureRow::autoShutter};
        case 3: return {ExposureRow::shutterSlider, ExposureRow::isoSlider};
        default: return {ExposureRow::evSlider};
    }
}

// True for exactly the modes in which exposureRows gives the EV slider: 0 and 4 pass, 2 does not.
bool showsApertureAuto(std::uint8_t exposureMode) { return exposureMode < 1 || exposureMode > 3; }

// Searching and lost count as tracking too, so the user can still stop it in those phases.
bool isTracking(const ControlState& state) { return state.trackingPhase != link::TrackingPhaseWire::off; }

QString trackingStatusText(link::TrackingPhaseWire phase) {
    switch (phase) {
        case link::TrackingPhaseWire::searching: return QStringLiteral("TRK searching");
        case link::TrackingPhaseWire::lost: return QStringLiteral("TRK lost");
        default: return QStringLiteral("TRK");
    }
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }
QString evText(float bias) { return QString::asprintf("%+.1f", double(bias)); }
QString kelvinText(float kelvin) {
    return QString::number(static_cast<long long>(std::trunc(double(kelvin)))) + QStringLiteral("K");
}
QString tintText(float tint) { return QString::asprintf("%+.0f", double(tint)); }

// A shutter time of zero or less falls back to the minimum: with 0 reported and a minimum of
// 0.001, the slider starts at 0.001.
SliderSpec shutterSlider(const ControlState& s) {
    return {QStringLiteral("Shutter"), QStringLiteral("shutterSlider"),
            s.shutterSeconds > 0 ? s.shutterSeconds : s.minShutter, sliderRange(s.minShutter, s.maxShutter),
            std::nullopt, [](float v) { return ControlCommand::setShutter(v); },
            [](float v) { return qtext(link::ControlDisplay::shutterText(v)); }};
}

SliderSpec isoSlider(const ControlState& s) {
    return {QStringLiteral("ISO"), QStringLiteral("isoSlider"), s.iso > 0 ? s.iso : s.minISO,
            sliderRange(s.minISO, s.maxISO), std::nullopt, [](float v) { return ControlCommand::setISO(v); },
            [](float v) { return qtext(link::ControlDisplay::isoText(v)); }};
}

// Takes the bias as it is, since zero and negative values are ordinary settings here.
SliderSpec evSlider(const ControlState& s) {
    return {QStringLiteral("EV"), QStringLiteral("evSlider"), s.evBias, sliderRange(s.minEV, s.maxEV), 0.1f,
            [](float v) { return ControlCommand::setEVBias(v); }, evText};
}

SliderSpec apertureSlider(const ControlState& s) {
    // A held value wins, then a positive live reading, then the default. Not held, with a live
    // reading of 0 and a default of 1.8, gives 1.8.
    const float current = s.apertureIsHeld ? s.apertureHeldValue
                          : s.apertureLive > 0 ? s.apertureLive
                                               : s.apertureDefault;
    const QString live = qtext(link::ControlDisplay::apertureText(s.apertureLive).value_or("—"));
    return {QStringLiteral("f/"), QStringLiteral("apertureSlider"), current, {s.apertureMin, s.apertureMax}, 0.1f,
            [](float v) { return ControlCommand::setAperture(link::ApertureWire::Mode::value, v); },
            [live](float) { return live; }};
}

SliderSpec zoomSlider(const ControlState& s) {
    const QString reported = qtext(link::ZoomWire::badgeLabel(s.currentZoomFactor));
    return {QStringLiteral("Zoom"), QStringLiteral("zoomSlider"), s.currentZoomFactor, sliderRange(s.zoomMin, s.zoomMax),
            std::nullopt, nullptr, [reported](float) { return reported; }};
}

// The command sets both halves of the white balance: with a tint of 10, moving to 5000 sends 5000
// and 10. A spec kept after the tint changes would send the old tint, so it must be rebuilt from
// the new state.
SliderSpec kelvinSlider(const ControlState& s) {
    const float tint = s.wbTint;
    return {QStringLiteral("Kelvin"), QStringLiteral("wbKelvin"), s.wbKelvin, link::whiteBalanceKelvinRange,
            link::whiteBalanceKelvinStep, [tint](float v) { return ControlCommand::setWhiteBalanceLocked(v, tint); },
            kelvinText};
}

SliderSpec tintSlider(const ControlState& s) {
    const float kelvin = s.wbKelvin;
    return {QStringLiteral("Tint"), QStringLiteral("wbTint"), s.wbTint, link::whiteBalanceTintRange,
            link::whiteBalanceTintStep, [kelvin](float v) { return ControlCommand::setWhiteBalanceLocked(kelvin, v); },
            tintText};
}

}  // namespace orvane::app::ui
