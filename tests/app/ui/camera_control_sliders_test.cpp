/*
 * Checks the rules behind the sliders without a window: which rows a mode byte brings, how numbers
 * become text, and which value, range, step and command a slider takes from a ControlState. A
 * slider describes the state it was built from, so the tests build it again after changing a
 * field.
 */
#include "app/ui/camera_control_sliders.hpp"

#include <gtest/gtest.h>

namespace orvane::app::ui {
namespace {

using link::ControlCommand;
using link::ControlState;

TEST(CameraControlSliders, ExposureRowsByModeByte) {
    using R = ExposureRow;
    const std::vector<std::pair<std::uint8_t, std::vector<R>>> table = {
        {0, {R::evSlider}},
        {1, {R::shutterSlider, R::autoISO}},
        {2, {R::isoSlider, R::autoShutter}},
        {3, {R::shutterSlider, R::isoSlider}},
        {7, {R::evSlider}},
        {9, {R::evSlider}},
    };
    for (const auto& [mode, rows] : table) {
        SCOPED_TRACE(int(mode));
        EXPECT_EQ(exposureRows(mode), rows);
        // Bytes above 3 count as 0: 7 and 9 give the EV row alone and show the automatic aperture
        // choice.
        EXPECT_EQ(showsApertureAuto(mode), mode == 0 || mode > 3);
    }
}

TEST(CameraControlSliders, ValueTexts) {
    EXPECT_EQ(evText(0), "+0.0");
    EXPECT_EQ(evText(-1.34f), "-1.3");
    EXPECT_EQ(kelvinText(5650), "5650K");
    // The fraction is cut off, not rounded: 5649.9 reads 5649K.
    EXPECT_EQ(kelvinText(5649.9f), "5649K");
    EXPECT_EQ(tintText(10), "+10");
    EXPECT_EQ(tintText(-3), "-3");
    EXPECT_EQ(trackingStatusText(link::TrackingPhaseWire::searching), "TRK searching");
    EXPECT_EQ(trackingStatusText(link::TrackingPhaseWire::lost), "TRK lost");
    // Acquired and off share one text, so something other than the text has to tell them apart.
    EXPECT_EQ(trackingStatusText(link::TrackingPhaseWire::acquired), "TRK");
    EXPECT_EQ(trackingStatusText(link::TrackingPhaseWire::off), "TRK");
}

TEST(CameraControlSliders, CurrentValuesAndRangesFromTheState) {
    ControlState s;
    // A shutter time of 0 falls back to the minimum. Equal ends would leave the slider no room, so
    // the upper one becomes the minimum plus one: 0.002 to 1.002.
    s.shutterSeconds = 0;
    s.minShutter = 0.002f;
    s.maxShutter = 0.002f;
    const auto shutter = shutterSlider(s);
    EXPECT_EQ(shutter.current, 0.002f);
    EXPECT_EQ(shutter.range, (link::ClosedRange{0.002f, 1.002f}));
    EXPECT_EQ(shutter.command(0.01f), ControlCommand::setShutter(0.01f));
    EXPECT_EQ(shutter.valueText(0.004f), "1/250");

    // Zero falls back to the minimum ISO, while 400 is taken as it is.
    s.iso = 0;
    EXPECT_EQ(isoSlider(s).current, s.minISO);
    s.iso = 400;
    EXPECT_EQ(isoSlider(s).current, 400);

    const auto ev = evSlider(s);
    EXPECT_EQ(ev.step, 0.1f);
    EXPECT_EQ(ev.command(-1), ControlCommand::setEVBias(-1));

    s.apertureMin = 1.8f;
    s.apertureMax = 4;
    s.apertureDefault = 2.8f;
    // The slider's position comes from the held value if there is one, then from a live value
    // above zero, then from the default: here 2.8, then 2.2, then 3.5.
    s.apertureLive = 0;
    auto aperture = apertureSlider(s);
    EXPECT_EQ(aperture.current, 2.8f);
    EXPECT_EQ(aperture.valueText(3), "—");
    s.apertureLive = 2.2f;
    EXPECT_EQ(apertureSlider(s).current, 2.2f);
    // The text ignores the slider's own value, 3, and shows the live aperture.
    EXPECT_EQ(apertureSlider(s).valueText(3), "f/2.2");
    s.apertureIsHeld = true;
    s.apertureHeldValue = 3.5f;
    EXPECT_EQ(apertureSlider(s).current, 3.5f);
    EXPECT_EQ(apertureSlider(s).command(3), ControlCommand::setAperture(link::ApertureWire::Mode::value, 3));

    s.currentZoomFactor = 2;
    // Zoom does the same: asked about 5, it shows the reported 2.
    EXPECT_EQ(zoomSlider(s).valueText(5), "2×");
}

TEST(CameraControlSliders, WhiteBalanceCarriesTheOtherHalfFromTheState) {
    ControlState s;
    s.wbKelvin = 5000;
    s.wbTint = 3;
    const auto kelvin = kelvinSlider(s);
    EXPECT_EQ(kelvin.range, link::whiteBalanceKelvinRange);
    EXPECT_EQ(kelvin.step, 50);
    // One command carries both halves, so moving Kelvin has to send the current tint along, or the
    // phone's tint would change too.
    EXPECT_EQ(kelvin.command(5650), ControlCommand::setWhiteBalanceLocked(5650, 3));
    EXPECT_EQ(kelvin.valueText(5650), "5650K");
    const auto tint = tintSlider(s);
    EXPECT_EQ(tint.command(-20), ControlCommand::setWhiteBalanceLocked(5000, -20));
    EXPECT_EQ(tint.step, 1);
}

}  // namespace
}  // namespace orvane::app::ui
