#pragma once
// The camera state orvane-phone reports and changes on command: a plausible
// phone camera (a two-stop f/1.5–f/2.4 lens, 0.5× to 10× zoom, subject tracking) whose
// settings follow the desktop's control commands, kept within its ranges.

#include "link/control_command.hpp"
#include "link/control_state.hpp"

#include <chrono>
#include <optional>

namespace orvane::tools {

class SimulatedControls {
public:
    using Instant = std::chrono::steady_clock::time_point;

    SimulatedControls();

    // Applies the command; a value outside its range is clamped into it, a
    // non-finite one (or an unknown exposure mode)
    // changes nothing. True when the state changed.
    bool apply(const link::ControlCommand& command, Instant now);

    // The state to report, with the recording's elapsed time at `now`.
    link::ControlState state(Instant now) const;

private:
    link::ControlState state_;
    std::optional<Instant> recordingSince_;
};

}  // namespace orvane::tools
