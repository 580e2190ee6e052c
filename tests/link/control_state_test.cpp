#include "link/control_state.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::link {
namespace {

using Kind = LinkFrame::Kind;

Bytes hex(std::string_view text) {
    std::string compact;
    for (char ch : text) {
        if (ch != ' ' && ch != '\n') compact += ch;
    }
    return fromHex(compact).value();
}

// A state in which every field differs from its short-record default, and its record.
// Offsets of each group on the left.
const Bytes fullRecord = hex(
    /*   0 */ "01 000030D4 FFFFFD44 01 02 00557300 FFFFD8F0"
    /*  19 */ "01 03 00002710 00061A80 0000007D 001E8480 000061A8 0061A800"
    /*  45 */ "FFFFE0C0 00001F40 0004E200 00004E20 16 06 000007D0 000001F4 00003A98"
    /*  75 */ "00000708 00003E80 00000AF0 01 00000FA0 000015E0"
    /*  96 */ "03 00000708 00000AF0 00000FA0 00000000 00000000 00000000 00000000 00000000"
    /* 129 */ "01 02"
    /* 131 */ "000000FA 000001F4 0000007D 00000177");

// What a 75-byte record carries: the 24 fields of the memberwise construction.
const ControlState exposureTier{
    true, 12.5f, -0.7f, true, 2, 5600, -10,                 // recording, EV, AE lock, white balance
    true, 3, 0.01f, 400, 0.000125f, 2.0f, 25, 6400, -8, 8,  // AF lock, exposure and its limits
    320, 0.02f, 0x16, 0x06, 2.0f, 0.5f, 15,                 // exposure in use, zoom
};

ControlState apertureTier() {
    ControlState s = exposureTier;
    s.apertureMin = 1.8f;
    s.apertureMax = 16;
    s.apertureDefault = 2.8f;
    s.apertureIsHeld = true;
    s.apertureHeldValue = 4;
    s.apertureLive = 5.6f;
    s.apertureStops = {1.8f, 2.8f, 4};
    s.trackingAvailable = true;
    s.trackingPhase = TrackingPhaseWire::acquired;
    return s;
}

ControlState fullState() {
    ControlState s = apertureTier();
    s.trackingBoundsX = 0.25f;
    s.trackingBoundsY = 0.5f;
    s.trackingBoundsWidth = 0.125f;
    s.trackingBoundsHeight = 0.375f;
    return s;
}

ControlState basicTier() {
    ControlState s;
    s.isRecording = true;
    s.recordingElapsed = 12.5f;
    s.evBias = -0.7f;
    s.isAELocked = true;
    s.wbMode = 2;
    s.wbKelvin = 5600;
    s.wbTint = -10;
    return s;
}

Bytes prefix(std::size_t length) { return Bytes(fullRecord.begin(), fullRecord.begin() + length); }

TEST(ControlState, FullRecordMatchesItsLiteralBytes) {
    ASSERT_EQ(fullRecord.size(), 147u);
    EXPECT_EQ(fullState().encoded(), fullRecord);
    EXPECT_EQ(ControlState::decode(fullRecord), fullState());

    Bytes longer = fullRecord;
    longer.insert(longer.end(), 20, 0xEE);
    EXPECT_EQ(ControlState::decode(longer), fullState());
}

TEST(ControlState, ShorterRecordsReadTheirTierAndDefaultTheRest) {
    struct Case {
        std::size_t length;
        std::optional<ControlState> state;
    };
    const ControlState noBounds = apertureTier();
    const Case cases[] = {
        {0, std::nullopt},   {18, std::nullopt},   {19, basicTier()}, {74, basicTier()}, {75, exposureTier},
        {130, exposureTier}, {131, noBounds},      {146, noBounds},   {147, fullState()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ControlState::decode(prefix(c.length)), c.state) << c.length << " bytes";
    }
}

TEST(ControlState, DefaultsOfAShortRecord) {
    const auto s = ControlState::decode(prefix(19));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->isAFLocked);
    EXPECT_EQ(s->exposureMode, 0);
    EXPECT_EQ(s->shutterSeconds, 0);
    EXPECT_EQ(s->iso, 0);
    EXPECT_EQ(s->currentISO, 0);
    EXPECT_EQ(s->currentShutterSeconds, 0);
    EXPECT_EQ(s->minShutter, 0.000125f);
    EXPECT_EQ(s->maxShutter, 1.0f);
    EXPECT_EQ(s->minISO, 20);
    EXPECT_EQ(s->maxISO, 3200);
    EXPECT_EQ(s->minEV, -3);
    EXPECT_EQ(s->maxEV, 3);
    EXPECT_EQ(s->zoomAvailableMask, 0);
    EXPECT_EQ(s->zoomSelectableMask, 0);
    EXPECT_EQ(s->currentZoomFactor, 1.0f);
    EXPECT_EQ(s->zoomMin, 1.0f);
    EXPECT_EQ(s->zoomMax, 1.0f);
    for (float f : {s->apertureMin, s->apertureMax, s->apertureDefault, s->apertureHeldValue, s->apertureLive}) {
        EXPECT_EQ(f, 0);
    }
    EXPECT_FALSE(s->apertureIsHeld);
    EXPECT_TRUE(s->apertureStops.empty());
    EXPECT_FALSE(s->trackingAvailable);
    EXPECT_EQ(s->trackingPhase, TrackingPhaseWire::off);
    for (float f : {s->trackingBoundsX, s->trackingBoundsY, s->trackingBoundsWidth, s->trackingBoundsHeight}) {
        EXPECT_EQ(f, 0);
    }
}

TEST(ControlState, StopCountReadsAtMostEightSlots) {
    // Every slot filled (1, 2, … 8), so the count alone decides what is read.
    Bytes record = fullRecord;
    for (std::size_t i = 0; i < 8; ++i) {
        Bytes slot;
        appendMilli(slot, float(i + 1));
        std::copy(slot.begin(), slot.end(), record.begin() + 97 + 4 * i);
    }
    struct Case {
        std::uint8_t count;
        std::vector<float> stops;
    };
    const Case cases[] = {
        {0, {}},
        {3, {1, 2, 3}},
        {8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {12, {1, 2, 3, 4, 5, 6, 7, 8}},
        {255, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        record[96] = c.count;
        const auto s = ControlState::decode(record);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->apertureStops, c.stops) << int(c.count);
    }
}

TEST(ControlState, TenStopsTravelAsEight) {
    ControlState s = fullState();
    s.apertureStops = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes record = s.encoded();
    ASSERT_EQ(record.size(), 147u);
    EXPECT_EQ(Bytes(record.begin() + 96, record.begin() + 129),
              hex("08 000003E8 000007D0 00000BB8 00000FA0 00001388 00001770 00001B58 00001F40"));
    const auto back = ControlState::decode(record);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->apertureStops, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ControlState, PhaseAndFlagBytes) {
    struct PhaseCase {
        std::uint8_t byte;
        TrackingPhaseWire phase;
    };
    for (const auto& c : {PhaseCase{0, TrackingPhaseWire::off}, PhaseCase{1, TrackingPhaseWire::searching},
                          PhaseCase{2, TrackingPhaseWire::acquired}, PhaseCase{3, TrackingPhaseWire::lost},
                          PhaseCase{4, TrackingPhaseWire::off}, PhaseCase{9, TrackingPhaseWire::off}}) {
        Bytes record = fullRecord;
        record[130] = c.byte;
        EXPECT_EQ(ControlState::decode(record)->trackingPhase, c.phase) << int(c.byte);
    }

    // Any non-zero byte is true; writing gives 1.
    Bytes record = fullRecord;
    for (std::size_t at : {0, 9, 19, 87, 129}) record[at] = 0x80;
    const auto s = ControlState::decode(record);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, fullState());
    EXPECT_EQ(s->encoded(), fullRecord);

    for (std::size_t at : {0, 9, 19, 87, 129}) record[at] = 0;
    const auto off = ControlState::decode(record);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->isRecording || off->isAELocked || off->isAFLocked || off->apertureIsHeld ||
                 off->trackingAvailable);
}

TEST(ControlState, NonFiniteAndOutOfRangeFieldsAreWrittenAsTheWireAllows) {
    ControlState s = fullState();
    s.wbKelvin = std::numeric_limits<float>::quiet_NaN();
    s.maxShutter = std::numeric_limits<float>::infinity();
    s.currentShutterSeconds = 5000;  // beyond the micro form's range
    s.trackingBoundsHeight = -1e9f;
    const Bytes record = s.encoded();
    ASSERT_EQ(record.size(), 147u);
    EXPECT_EQ(Bytes(record.begin() + 11, record.begin() + 15), hex("00000000"));
    EXPECT_EQ(Bytes(record.begin() + 33, record.begin() + 37), hex("00000000"));
    EXPECT_EQ(Bytes(record.begin() + 57, record.begin() + 61), hex("7FFFFF80"));
    EXPECT_EQ(Bytes(record.begin() + 143, record.end()), hex("80000000"));
}

TEST(ControlState, TrackingBoundsAndVariableAperture) {
    struct BoundsCase {
        float x, y, width, height;
        std::optional<ControlState::Rect> rect;
    };
    for (const auto& c : {BoundsCase{0.25f, 0.5f, 0.125f, 0.375f, ControlState::Rect{0.25, 0.5, 0.125, 0.375}},
                          BoundsCase{0.1f, 0.1f, 0.2f, 0, std::nullopt},
                          BoundsCase{0.1f, 0.1f, 0, 0.2f, std::nullopt},
                          BoundsCase{0.1f, 0.1f, -0.2f, 0.2f, std::nullopt}}) {
        ControlState s;
        s.trackingBoundsX = c.x;
        s.trackingBoundsY = c.y;
        s.trackingBoundsWidth = c.width;
        s.trackingBoundsHeight = c.height;
        EXPECT_EQ(s.trackingBounds(), c.rect) << c.width << " x " << c.height;
    }

    struct ApertureCase {
        float min, max;
        bool variable;
    };
    for (const auto& c : {ApertureCase{1.8f, 1.8f, false}, ApertureCase{1.8f, 16, true}, ApertureCase{16, 1.8f, false},
                          ApertureCase{0, 0, false}}) {
        ControlState s;
        s.apertureMin = c.min;
        s.apertureMax = c.max;
        EXPECT_EQ(s.hasVariableAperture(), c.variable) << c.min << "…" << c.max;
    }
}

TEST(ControlState, Frames) {
    const LinkFrame frame = controlStateFrame(fullState());
    EXPECT_EQ(frame.kind, Kind::controlState);
    EXPECT_EQ(frame.payload, fullRecord);
    EXPECT_EQ(controlState(frame), fullState());
    // The reader looks only at the payload.
    EXPECT_EQ(controlState(LinkFrame(Kind::ping, prefix(19))), basicTier());
    EXPECT_EQ(controlState(LinkFrame(Kind::controlState, prefix(18))), std::nullopt);

    const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xD9};
    const LinkFrame preview = watchPreviewJPEGFrame(jpeg);
    EXPECT_EQ(preview, LinkFrame(Kind::watchPreviewJPEG, jpeg));
    EXPECT_EQ(watchPreviewJPEG(preview), jpeg);
    EXPECT_EQ(watchPreviewJPEG(LinkFrame(Kind::ping, jpeg)), std::nullopt);
}

}  // namespace
}  // namespace orvane::link
