#pragma once
// What the control panel's rows are made of, as plain values: which exposure rows a
// mode shows, the texts of the tracking row, and for each slider its name,
// identifier, current value, range, step, command and value text, all read from one
// camera state.

#include "link/control_command.hpp"
#include "link/control_state.hpp"
#include "link/control_wire.hpp"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvane::app::ui {

enum class ExposureRow { shutterSlider, isoSlider, evSlider, autoISO, autoShutter };

// By the state's exposure-mode byte: 1 shutter and "Auto ISO", 2 ISO and "Auto
// shutter", 3 shutter and ISO, anything else the EV slider.
std::vector<ExposureRow> exposureRows(std::uint8_t exposureMode);
// The aperture's Auto button appears only outside modes S, I and M.
bool showsApertureAuto(std::uint8_t exposureMode);

// The phone is tracking while the phase is not off.
bool isTracking(const link::ControlState& state);
// "TRK searching", "TRK lost", otherwise "TRK".
QString trackingStatusText(link::TrackingPhaseWire phase);

QString qtext(const std::string& text);
// "%+.1f": "+0.0", "-1.3".
QString evText(float bias);
// Truncated toward zero, then "K": "5650K".
QString kelvinText(float kelvin);
// "%+.0f": "+10", "-3".
QString tintText(float tint);

struct SliderSpec {
    QString name;
    QString identifier;
    float current = 0;
    link::ClosedRange range{0, 1};
    std::optional<float> step;
    // The command a value becomes (absent for the zoom slider, which sends by factor).
    std::function<link::ControlCommand(float)> command;
    std::function<QString(float)> valueText;
};

// Each from the state the panel was built with; the Kelvin and Tint commands carry the
// other half from that state, and the aperture and zoom texts show what the phone
// reports, not the slider.
SliderSpec shutterSlider(const link::ControlState& state);
SliderSpec isoSlider(const link::ControlState& state);
SliderSpec evSlider(const link::ControlState& state);
SliderSpec apertureSlider(const link::ControlState& state);
SliderSpec zoomSlider(const link::ControlState& state);
SliderSpec kelvinSlider(const link::ControlState& state);
SliderSpec tintSlider(const link::ControlState& state);

}  // namespace orvane::app::ui
