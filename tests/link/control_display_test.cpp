#include "link/control_display.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::link {
namespace {

using namespace std::chrono_literals;
using C = ControlCommand;
using Time = std::chrono::system_clock::time_point;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
const Time now = Time{} + 1'000'000s;

std::chrono::system_clock::duration secs(double s) {
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s));
}

TEST(ControlDisplay, ShutterText) {
    struct Case {
        float seconds;
        const char* text;
    };
    const Case cases[] = {
        {0.004f, "1/250"}, {0.5f, "1/2"}, {1.0f / 8000, "1/8000"}, {1.0f / 3, "1/3"},
        {0.4f, "1/3"},  // the reciprocal is 2.5, rounded away from zero
        {1.0f, "1/1"}, {2.0f, "1/1"}, {3.0f, "1/0"}, {0.0f, "—"}, {-0.01f, "—"}, {nan, "—"},
    };
    for (const auto& c : cases) EXPECT_EQ(ControlDisplay::shutterText(c.seconds), c.text) << c.seconds;
}

TEST(ControlDisplay, IsoText) {
    struct Case {
        float iso;
        const char* text;
    };
    const Case cases[] = {
        {99.5f, "100"}, {100.4f, "100"}, {2.5f, "3"}, {400, "400"}, {6400, "6400"}, {0, "—"}, {-5, "—"}, {nan, "—"},
    };
    for (const auto& c : cases) EXPECT_EQ(ControlDisplay::isoText(c.iso), c.text) << c.iso;
}

TEST(ControlDisplay, ElapsedText) {
    struct Case {
        std::optional<double> secondsAgo;
        const char* text;
    };
    const Case cases[] = {
        {std::nullopt, "00:00"}, {0.0, "00:00"},       {59.9, "00:59"},      {60.0, "01:00"}, {61.5, "01:01"},
        {3599.99, "59:59"},      {6000.0, "100:00"},   {-5.0, "00:00"},      {-0.5, "00:00"},
    };
    for (const auto& c : cases) {
        std::optional<Time> since;
        if (c.secondsAgo) since = now - secs(*c.secondsAgo);
        EXPECT_EQ(ControlDisplay::elapsedText(since, now), c.text) << c.secondsAgo.value_or(-1);
    }
}

TEST(ControlDisplay, ApertureText) {
    EXPECT_EQ(ControlDisplay::apertureText(1.8f), "f/1.8");
    EXPECT_EQ(ControlDisplay::apertureText(2.8f), "f/2.8");
    EXPECT_EQ(ControlDisplay::apertureText(16), "f/16.0");
    EXPECT_EQ(ControlDisplay::apertureText(0), std::nullopt);
    EXPECT_EQ(ControlDisplay::apertureText(-1.8f), std::nullopt);
    EXPECT_EQ(ControlDisplay::apertureText(nan), std::nullopt);
}

TEST(ControlDisplay, SliderRangeIsNeverEmpty) {
    struct Case {
        float lower, upper;
        ClosedRange range;
    };
    const Case cases[] = {
        {3, 3, {3, 4}}, {5, 2, {5, 6}}, {1, 2, {1, 2}}, {-3, 3, {-3, 3}}, {0.000125f, 1, {0.000125f, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ControlDisplay::sliderRange(c.lower, c.upper), c.range) << c.lower << ", " << c.upper;
    }
}

TEST(RecordAnchor, KeepsTheAnchorWithinTheDriftTolerance) {
    const Time anchor = now - 10s;
    struct Case {
        std::optional<Time> current;
        bool recording;
        float elapsed;
        std::optional<Time> result;
    };
    const Case cases[] = {
        {std::nullopt, true, 10, now - 10s},
        {anchor, true, 10, anchor},
        {anchor, true, 10.8f, anchor},                   // implied start moved 0.8 s earlier
        {anchor, true, 9.2f, anchor},                    // 0.8 s later
        {anchor, true, 11.2f, now - secs(11.2f)},        // 1.2 s earlier
        {anchor, true, 8.8f, now - secs(8.8f)},          // 1.2 s later
        {anchor, true, 11, anchor},                      // exactly 1 s is within
        {anchor, false, 10, std::nullopt},
        {std::nullopt, false, 10, std::nullopt},
        {std::nullopt, true, nan, now},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordAnchor::updated(c.current, c.recording, c.elapsed, now), c.result)
            << c.recording << " " << c.elapsed;
    }
}

TEST(RemoteAutoReset, ReturnsTheCameraToAutomatic) {
    const std::vector<ControlCommand> five = {
        C::setExposureMode(0), C::setEVBias(0), C::setAELock(false), C::setAFLock(false), C::setWhiteBalanceAuto(),
    };
    EXPECT_EQ(RemoteAutoReset::commands(), five);

    ControlState fixedAperture;
    fixedAperture.apertureMin = 1.8f;
    fixedAperture.apertureMax = 1.8f;
    EXPECT_EQ(RemoteAutoReset::commands(fixedAperture), five);

    ControlState variable;
    variable.apertureMin = 1.8f;
    variable.apertureMax = 16;
    auto six = RemoteAutoReset::commands(variable);
    ASSERT_EQ(six.size(), 6u);
    EXPECT_EQ(six.front(), C::setAperture(ApertureWire::Mode::automatic, 0));
    EXPECT_EQ(six.front().encoded(), (Bytes{0x0D, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<ControlCommand>(six.begin() + 1, six.end()), five);
}

}  // namespace
}  // namespace orvane::link
