#include "link/control_wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::link {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

enum class Form { milli, micro };

Bytes written(Form form, float value) {
    Bytes out;
    form == Form::milli ? appendMilli(out, value) : appendMicro(out, value);
    return out;
}

TEST(FixedPoint, WritesRoundedClampedBigEndian) {
    struct Case {
        Form form;
        float value;
        Bytes bytes;
    };
    const Case cases[] = {
        {Form::milli, 0.0005f, {0x00, 0x00, 0x00, 0x01}},
        {Form::milli, -0.0005f, {0xFF, 0xFF, 0xFF, 0xFF}},
        // 2.5 thousandths: away from zero gives 3, where round-half-even would give 2.
        {Form::milli, 0.0025f, {0x00, 0x00, 0x00, 0x03}},
        {Form::milli, -0.0025f, {0xFF, 0xFF, 0xFF, 0xFD}},
        {Form::micro, 1.0f / 8000.0f, {0x00, 0x00, 0x00, 0x7D}},
        {Form::micro, 0.0000025f, {0x00, 0x00, 0x00, 0x03}},
        {Form::milli, 5600.0f, {0x00, 0x55, 0x73, 0x00}},
        {Form::milli, -150.0f, {0xFF, 0xFD, 0xB6, 0x10}},
        {Form::milli, 0.0f, {0x00, 0x00, 0x00, 0x00}},
        {Form::milli, nan, {0x00, 0x00, 0x00, 0x00}},
        {Form::micro, nan, {0x00, 0x00, 0x00, 0x00}},
        {Form::milli, inf, {0x00, 0x00, 0x00, 0x00}},
        {Form::micro, -inf, {0x00, 0x00, 0x00, 0x00}},
        // A finite value whose product overflows single precision is infinite, hence 0.
        {Form::micro, 1e33f, {0x00, 0x00, 0x00, 0x00}},
        {Form::milli, 3'000'000.0f, {0x7F, 0xFF, 0xFF, 0x80}},
        {Form::milli, -3'000'000.0f, {0x80, 0x00, 0x00, 0x00}},
        {Form::micro, 3000.0f, {0x7F, 0xFF, 0xFF, 0x80}},
        {Form::micro, -3000.0f, {0x80, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.form, c.value), c.bytes)
            << (c.form == Form::milli ? "milli " : "micro ") << c.value;
    }
}

TEST(FixedPoint, AppendsToWhatIsAlreadyThere) {
    Bytes payload{0xAA};
    appendMilli(payload, 2.0f);
    appendMicro(payload, 0.5f);
    EXPECT_EQ(payload, (Bytes{0xAA, 0x00, 0x00, 0x07, 0xD0, 0x00, 0x07, 0xA1, 0x20}));
}

TEST(FixedPoint, ReadsAtAPosition) {
    const Bytes payload{0x00, 0x00, 0x00, 0x00, 0x7D, 0xFF, 0xFD, 0xB6, 0x10, 0x80, 0x00, 0x00, 0x00};
    EXPECT_EQ(readMicro(payload, 1), 0.000125f);
    EXPECT_EQ(readMilli(payload, 1), 0.125f);
    EXPECT_EQ(readMilli(payload, 5), -150.0f);
    EXPECT_EQ(readMilli(payload, 9), -2147483.648f);
    EXPECT_EQ(readMicro(payload, 9), -2147.483648f);
    EXPECT_THROW(readMilli(payload, 10), std::out_of_range);
    EXPECT_THROW(readMilli(payload, 14), std::out_of_range);
}

TEST(ExposureModeWire, CodesRawValuesAndLabels) {
    struct Case {
        std::uint8_t byte;
        ExposureModeWire fromCode;
        std::optional<ExposureModeWire> fromRaw;
    };
    const Case cases[] = {
        {0, ExposureModeWire::program, ExposureModeWire::program},
        {1, ExposureModeWire::shutterPriority, ExposureModeWire::shutterPriority},
        {2, ExposureModeWire::isoPriority, ExposureModeWire::isoPriority},
        {3, ExposureModeWire::manual, ExposureModeWire::manual},
        {4, ExposureModeWire::program, std::nullopt},
        {7, ExposureModeWire::program, std::nullopt},
        {255, ExposureModeWire::program, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exposureModeFromCode(c.byte), c.fromCode) << int(c.byte);
        EXPECT_EQ(exposureModeFromRawValue(c.byte), c.fromRaw) << int(c.byte);
    }
    std::string labels;
    for (auto mode : allExposureModes) labels += label(mode);
    EXPECT_EQ(labels, "PSIM");
    EXPECT_EQ(rawValue(ExposureModeWire::manual), 3);
}

TEST(TrackingPhaseWire, CodesAndRawValues) {
    struct Case {
        std::uint8_t byte;
        TrackingPhaseWire fromCode;
        std::optional<TrackingPhaseWire> fromRaw;
    };
    const Case cases[] = {
        {0, TrackingPhaseWire::off, TrackingPhaseWire::off},
        {1, TrackingPhaseWire::searching, TrackingPhaseWire::searching},
        {2, TrackingPhaseWire::acquired, TrackingPhaseWire::acquired},
        {3, TrackingPhaseWire::lost, TrackingPhaseWire::lost},
        {4, TrackingPhaseWire::off, std::nullopt},
        {7, TrackingPhaseWire::off, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trackingPhaseFromCode(c.byte), c.fromCode) << int(c.byte);
        EXPECT_EQ(trackingPhaseFromRawValue(c.byte), c.fromRaw) << int(c.byte);
    }
}

TEST(ApertureWire, ModeRawValues) {
    EXPECT_EQ(ApertureWire::modeFromRawValue(0), ApertureWire::Mode::automatic);
    EXPECT_EQ(ApertureWire::modeFromRawValue(1), ApertureWire::Mode::value);
    EXPECT_EQ(ApertureWire::modeFromRawValue(2), std::nullopt);
    EXPECT_EQ(ApertureWire::modeFromRawValue(255), std::nullopt);
    EXPECT_EQ(ApertureWire::stopSlots, 8u);
}

TEST(ZoomWire, ChipsFollowTheMaskBitsInFactorOrder) {
    using Chip = ZoomWire::Chip;
    struct Case {
        std::uint8_t mask;
        std::vector<Chip> chips;
    };
    const Case cases[] = {
        {0x00, {}},
        {0x16, {{1.0f, 2, "1×"}, {2.0f, 4, "2"}, {8.0f, 16, "8"}}},
        {0x01, {{0.5f, 1, ".5"}}},
        {0x1F, {{0.5f, 1, ".5"}, {1.0f, 2, "1×"}, {2.0f, 4, "2"}, {4.0f, 8, "4"}, {8.0f, 16, "8"}}},
        // Bits 5 to 7 mean nothing.
        {0xE0, {}},
        {0xE8, {{4.0f, 8, "4"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ZoomWire::chips(c.mask), c.chips) << int(c.mask);
}

TEST(ZoomWire, ChipAndBadgeLabels) {
    struct Case {
        float factor;
        const char* chip;
        const char* badge;
    };
    const Case cases[] = {
        {0.5f, ".5", ".5×"}, {1.0f, "1×", "1×"},     {2.0f, "2", "2×"},     {3.0f, "3", "3×"},
        {8.0f, "8", "8×"},   {2.5f, "2.5", "2.5×"}, {1.5f, "1.5", "1.5×"}, {12.0f, "12", "12×"},
        {0.7f, ".7", ".7×"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoomWire::chipLabel(c.factor), c.chip) << c.factor;
        EXPECT_EQ(ZoomWire::badgeLabel(c.factor), c.badge) << c.factor;
    }
}

TEST(ZoomWire, IsActiveWithinFiveHundredths) {
    struct Case {
        float chip;
        float current;
        bool active;
    };
    const Case cases[] = {
        {2.0f, 2.0f, true},   {2.0f, 2.04f, true},  {2.0f, 2.05f, false}, {2.0f, 1.96f, true},
        {2.0f, 1.95f, false}, {0.5f, 0.549f, true}, {0.5f, 0.55f, false}, {8.0f, 8.049f, true},
        {8.0f, 8.05f, false}, {1.0f, 2.0f, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoomWire::isActive(c.chip, c.current), c.active) << c.chip << " vs " << c.current;
    }
}

TEST(WhiteBalancePreset, PresetsAndRanges) {
    struct Case {
        WhiteBalancePreset preset;
        const char* label;
        float kelvin;
        float tint;
    };
    const Case cases[] = {
        {WhiteBalancePreset::tungsten, "Tungsten", 3200, 0},
        {WhiteBalancePreset::daylight, "Daylight", 5600, 0},
        {WhiteBalancePreset::shade, "Shade", 7500, 10},
    };
    ASSERT_EQ(allWhiteBalancePresets.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allWhiteBalancePresets[i], c.preset);
        EXPECT_EQ(label(c.preset), c.label);
        EXPECT_EQ(kelvin(c.preset), c.kelvin);
        EXPECT_EQ(tint(c.preset), c.tint);
    }
    EXPECT_EQ(whiteBalanceKelvinRange, (ClosedRange{2500, 8000}));
    EXPECT_EQ(whiteBalanceKelvinStep, 50);
    EXPECT_EQ(whiteBalanceTintRange, (ClosedRange{-150, 150}));
    EXPECT_EQ(whiteBalanceTintStep, 1);
}

}  // namespace
}  // namespace orvane::link
