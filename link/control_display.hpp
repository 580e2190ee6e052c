#pragma once
// What the control panel shows and sends for camera values: texts and slider ranges,
// a steady local start time for the phone's recording, and the commands that hand the
// camera back to automatic operation. Pure functions.

#include "link/control_command.hpp"
#include "link/control_state.hpp"
#include "link/control_wire.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvane::link {

namespace ControlDisplay {
using Time = std::chrono::system_clock::time_point;

// "1/250" for 0.004 s (the nearest whole reciprocal, halves away from zero); "—" unless above 0.
std::string shutterText(float seconds);
// The nearest whole number (halves away from zero); "—" unless above 0.
std::string isoText(float iso);
// "mm:ss" of the whole seconds since the start ("00:00" without one or before it);
// minutes grow past two digits.
std::string elapsedText(std::optional<Time> since, Time now);
// "f/1.8"; absent unless above 0.
std::optional<std::string> apertureText(float fNumber);
// lower…upper, or lower…lower + 1 when the phone reports equal or reversed limits.
ClosedRange sliderRange(float lower, float upper);
}  // namespace ControlDisplay

namespace RecordAnchor {
using Time = std::chrono::system_clock::time_point;

inline constexpr std::chrono::duration<double> driftTolerance{1.0};

// The local start of the phone's recording: now − elapsed, except that the current
// anchor is kept while the two are within driftTolerance, so the shown time does not
// jump with every state report. Absent while not recording.
std::optional<Time> updated(std::optional<Time> current, bool isRecording, float elapsed, Time now);
}  // namespace RecordAnchor

namespace RemoteAutoReset {
// Program exposure, EV 0, AE and AF unlocked, automatic white balance.
const std::vector<ControlCommand>& commands();
// The same, preceded by automatic aperture when the lens has a variable aperture.
std::vector<ControlCommand> commands(const ControlState& state);
}  // namespace RemoteAutoReset

}  // namespace orvane::link
