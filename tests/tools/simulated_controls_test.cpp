// The simulated camera follows control commands within its ranges; what it
// cannot take leaves the state as it was.

#include "tools/orvane-phone/simulated_controls.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace orvane::tools {
namespace {

using link::ControlCommand;
using link::ControlState;

TEST(SimulatedControls, CommandsChangeTheStateWithinItsRanges) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* what;
        ControlCommand command;
        std::function<void(ControlState&)> expect;  // the change from the initial state; none: unchanged
    };
    const std::vector<Row> rows = {
        {"EV inside", ControlCommand::setEVBias(1.5f), [](auto& s) { s.evBias = 1.5f; }},
        {"EV clamped", ControlCommand::setEVBias(9), [](auto& s) { s.evBias = s.maxEV; }},
        {"EV NaN", ControlCommand::setEVBias(nan), nullptr},
        {"ISO clamped", ControlCommand::setISO(1), [](auto& s) { s.iso = s.currentISO = s.minISO; }},
        {"shutter", ControlCommand::setShutter(0.004f),
         [](auto& s) { s.shutterSeconds = s.currentShutterSeconds = 0.004f; }},
        {"zoom clamped", ControlCommand::setZoom(50, false), [](auto& s) { s.currentZoomFactor = s.zoomMax; }},
        {"white balance locked", ControlCommand::setWhiteBalanceLocked(20000, -400),
         [](auto& s) { s.wbMode = 1, s.wbKelvin = 10000, s.wbTint = -150; }},
        {"exposure mode manual", ControlCommand::setExposureMode(3), [](auto& s) { s.exposureMode = 3; }},
        {"exposure mode unknown", ControlCommand::setExposureMode(42), nullptr},
        {"aperture held, clamped", ControlCommand::setAperture(link::ApertureWire::Mode::value, 8),
         [](auto& s) { s.apertureIsHeld = true, s.apertureHeldValue = s.apertureLive = 2.4f; }},
        {"AE and AF locks", ControlCommand::setAELock(true), [](auto& s) { s.isAELocked = true; }},
        {"tracking at a corner stays inside the picture", ControlCommand::startTracking(0.95f, 0.0f),
         [](auto& s) {
             s.trackingPhase = link::TrackingPhaseWire::acquired;
             s.trackingBoundsX = 0.8f, s.trackingBoundsY = 0, s.trackingBoundsWidth = s.trackingBoundsHeight = 0.2f;
         }},
        {"cancel tracking with none running", ControlCommand::cancelTracking(), nullptr},
        {"tap", ControlCommand::tap(0.5f, 0.5f), nullptr},
    };
    const auto now = std::chrono::steady_clock::now();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SimulatedControls controls;
        auto expected = controls.state(now);
        if (row.expect) row.expect(expected);
        EXPECT_EQ(controls.apply(row.command, now), row.expect != nullptr);
        const auto state = controls.state(now);
        EXPECT_EQ(state, expected);
        // What it reports survives the wire (milli and micro forms).
        EXPECT_EQ(ControlState::decode(state.encoded())->evBias, state.evBias);
    }
}

TEST(SimulatedControls, RecordingReportsItsElapsedTime) {
    SimulatedControls controls;
    const auto start = std::chrono::steady_clock::now();
    controls.apply(ControlCommand::setRecording(true), start);
    controls.apply(ControlCommand::setRecording(true), start + std::chrono::seconds(5));  // already recording
    const auto state = controls.state(start + std::chrono::milliseconds(7500));
    EXPECT_TRUE(state.isRecording);
    EXPECT_FLOAT_EQ(state.recordingElapsed, 7.5f);
    controls.apply(ControlCommand::setRecording(false), start + std::chrono::seconds(8));
    EXPECT_FALSE(controls.state(start + std::chrono::seconds(9)).isRecording);
    EXPECT_EQ(controls.state(start + std::chrono::seconds(9)).recordingElapsed, 0);
}

}  // namespace
}  // namespace orvane::tools
