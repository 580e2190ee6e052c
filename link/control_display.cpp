#include "link/control_display.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvane::link {

namespace {

constexpr const char* noValue = "—";

// A float's nearest whole number, halves away from zero, in decimal digits.
std::string wholeText(float value) {
    char buffer[64];
    // The rounded value is whole, so %.0f prints it exactly and rounds nothing again.
    std::snprintf(buffer, sizeof buffer, "%.0f", static_cast<double>(std::round(value)));
    return buffer;
}

}  // namespace

std::string ControlDisplay::shutterText(float seconds) {
    if (!(seconds > 0)) return noValue;
    return "1/" + wholeText(1.0f / seconds);
}

std::string ControlDisplay::isoText(float iso) {
    if (!(iso > 0)) return noValue;
    return wholeText(iso);
}

std::string ControlDisplay::elapsedText(std::optional<Time> since, Time now) {
    if (!since) return "00:00";
    // duration_cast truncates toward zero.
    const long long s = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now - *since).count());
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", s / 60, s % 60);
    return buffer;
}

std::optional<std::string> ControlDisplay::apertureText(float fNumber) {
    if (!(fNumber > 0)) return std::nullopt;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "f/%.1f", static_cast<double>(fNumber));
    return std::string(buffer);
}

ClosedRange ControlDisplay::sliderRange(float lower, float upper) {
    if (upper > lower) return {lower, upper};
    return {lower, lower + 1.0f};
}

std::optional<RecordAnchor::Time> RecordAnchor::updated(std::optional<Time> current, bool isRecording, float elapsed,
                                                        Time now) {
    if (!isRecording) return std::nullopt;
    // States off the wire always hold a finite elapsed time within ±2,147,484 s; keep the
    // conversion to clock ticks defined for any other float as well (non-finite is what
    // the wire would have carried as 0).
    const double seconds = std::isfinite(elapsed) ? std::clamp(static_cast<double>(elapsed), -1e9, 1e9) : 0.0;
    const Time candidate =
        now - std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(seconds));
    if (!current || std::chrono::abs(candidate - *current) > driftTolerance) return candidate;
    return current;
}

const std::vector<ControlCommand>& RemoteAutoReset::commands() {
    static const std::vector<ControlCommand> all = {
        ControlCommand::setExposureMode(rawValue(ExposureModeWire::program)),
        ControlCommand::setEVBias(0),
        ControlCommand::setAELock(false),
        ControlCommand::setAFLock(false),
        ControlCommand::setWhiteBalanceAuto(),
    };
    return all;
}

std::vector<ControlCommand> RemoteAutoReset::commands(const ControlState& state) {
    std::vector<ControlCommand> out;
    if (state.hasVariableAperture()) out.push_back(ControlCommand::setAperture(ApertureWire::Mode::automatic, 0));
    out.insert(out.end(), commands().begin(), commands().end());
    return out;
}

}  // namespace orvane::link
