#include "link/control_command.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::link {
namespace {

using C = ControlCommand;
using Mode = ApertureWire::Mode;
using Kind = LinkFrame::Kind;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

Bytes hex(std::string_view text) {
    std::string compact;
    for (char ch : text) {
        if (ch != ' ') compact += ch;
    }
    return fromHex(compact).value();
}

struct Row {
    ControlCommand command;
    const char* bytes;
};

// One row per kind (two for the aperture's modes), with literal payloads.
const Row rows[] = {
    {C::tap(0.25f, 0.75f), "01 000000FA 000002EE"},
    {C::setRecording(true), "02 01"},
    {C::setRecording(false), "02 00"},
    {C::capturePhoto(), "03"},
    {C::setEVBias(-1.5f), "04 FFFFFA24"},
    {C::setAELock(true), "05 01"},
    {C::setWhiteBalanceAuto(), "06"},
    {C::setWhiteBalanceLocked(5600, -10), "07 00557300 FFFFD8F0"},
    {C::setAFLock(false), "08 00"},
    {C::setExposureMode(3), "09 03"},
    {C::setShutter(0.000125f), "0A 0000007D"},
    {C::setISO(400), "0B 00061A80"},
    {C::setZoom(2, true), "0C 000007D0 01"},
    {C::setAperture(Mode::automatic, 0), "0D 00 00000000"},
    {C::setAperture(Mode::value, 2.8f), "0D 01 00000AF0"},
    {C::cancelTracking(), "0E"},
    {C::startTracking(0.5f, 0.125f), "0F 000001F4 0000007D"},
};

TEST(ControlCommand, EachKindEncodesAndDecodesItsLiteralBytes) {
    for (const auto& row : rows) {
        const Bytes bytes = hex(row.bytes);
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(row.command.encoded(), bytes);
        EXPECT_EQ(row.command.opcode(), bytes[0]);
        EXPECT_EQ(ControlCommand::decode(bytes), row.command);

        // Trailing bytes are ignored; one byte short is absent.
        Bytes longer = bytes;
        longer.insert(longer.end(), {0xFF, 0x00, 0x7F});
        EXPECT_EQ(ControlCommand::decode(longer), row.command);
        if (bytes.size() > 1) {
            EXPECT_EQ(ControlCommand::decode(ByteView(bytes).first(bytes.size() - 1)), std::nullopt);
        }
    }
}

TEST(ControlCommand, DecoderRules) {
    struct Case {
        const char* bytes;
        std::optional<ControlCommand> command;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"00", std::nullopt},
        {"10", std::nullopt},
        {"FF 00 00 00 00 00 00 00 00", std::nullopt},
        {"03", C::capturePhoto()},
        {"03 FF FF", C::capturePhoto()},
        {"02", std::nullopt},
        {"02 07", C::setRecording(true)},
        {"0C 000007D0 80", C::setZoom(2, true)},
        {"0C 000007D0", std::nullopt},
        // The exposure mode byte is carried unchecked.
        {"09 2A", C::setExposureMode(42)},
        {"0D 02 00000000", std::nullopt},
        {"0D FF 00000BB8", std::nullopt},
        {"0D 01 00000BB8", C::setAperture(Mode::value, 3.0f)},
        // Operands read as signed: the extremes of the fixed-point range.
        {"04 80000000", C::setEVBias(-2147483.648f)},
        {"0A 7FFFFFFF", C::setShutter(2147.483648f)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ControlCommand::decode(hex(c.bytes)), c.command) << c.bytes;
    }
}

TEST(ControlCommand, NonFiniteAndOutOfRangeOperands) {
    EXPECT_EQ(C::setEVBias(nan).encoded(), hex("04 00000000"));
    EXPECT_EQ(C::tap(inf, -inf).encoded(), hex("01 00000000 00000000"));
    EXPECT_EQ(C::setShutter(nan).encoded(), hex("0A 00000000"));
    EXPECT_EQ(C::setISO(1e9f).encoded(), hex("0B 7FFFFF80"));
    EXPECT_EQ(C::setWhiteBalanceLocked(-1e9f, 3e6f).encoded(), hex("07 80000000 7FFFFF80"));
    EXPECT_EQ(C::setShutter(3000).encoded(), hex("0A 7FFFFF80"));
}

TEST(ControlCommand, ShutterTravelsInMicroForm) {
    const auto bytes = C::setShutter(0.000125f).encoded();
    EXPECT_EQ(bytes, hex("0A 0000007D"));
    EXPECT_EQ(ControlCommand::decode(bytes), C::setShutter(0.000125f));
    // The same value as a milli operand would be lost.
    EXPECT_EQ(C::setISO(0.000125f).encoded(), hex("0B 00000000"));
}

TEST(ControlCommand, Equality) {
    EXPECT_EQ(C::setZoom(2, true), C::setZoom(2.0f, true));
    EXPECT_NE(C::setZoom(2, true), C::setZoom(2, false));
    EXPECT_NE(C::tap(0.5f, 0.5f), C::startTracking(0.5f, 0.5f));
    EXPECT_NE(C::setAperture(Mode::automatic, 2), C::setAperture(Mode::value, 2));
    EXPECT_NE(C::setEVBias(nan), C::setEVBias(nan));
    EXPECT_EQ(C::setEVBias(0.0f), C::setEVBias(-0.0f));
}

TEST(ControlCommand, Frames) {
    const auto command = C::setZoom(2, true);
    const LinkFrame frame = controlFrame(command);
    EXPECT_EQ(frame.kind, Kind::controlCommand);
    EXPECT_EQ(frame.payload, hex("0C 000007D0 01"));
    EXPECT_EQ(controlCommand(frame), command);
    // The reader looks only at the payload.
    EXPECT_EQ(controlCommand(LinkFrame(Kind::ping, hex("03"))), C::capturePhoto());
    EXPECT_EQ(controlCommand(LinkFrame(Kind::controlCommand, Bytes{})), std::nullopt);

    EXPECT_EQ(controlCapableFrame(), LinkFrame(Kind::controlCapable, Bytes{}));
    EXPECT_EQ(controlSubscribeFrame(), LinkFrame(Kind::controlSubscribe, Bytes{}));
    EXPECT_EQ(FrameCodec::encode(controlSubscribeFrame()), (Bytes{0, 0, 0, 1, 12}));
}

}  // namespace
}  // namespace orvane::link
