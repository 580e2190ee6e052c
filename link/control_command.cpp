#include "link/control_command.hpp"

#include <array>

namespace orvane::link {

namespace {

// The whole payload length for each opcode (index 0 unused).
constexpr std::array<std::size_t, 16> payloadLength = {0, 9, 2, 1, 5, 2, 1, 9, 2, 2, 5, 5, 6, 6, 1, 9};

void appendFlag(Bytes& out, bool flag) { out.push_back(flag ? 1 : 0); }

struct Encoder {
    Bytes& out;
    void operator()(const ControlCommand::Tap& c) const {
        appendMilli(out, c.x);
        appendMilli(out, c.y);
    }
    void operator()(const ControlCommand::SetRecording& c) const { appendFlag(out, c.recording); }
    void operator()(const ControlCommand::CapturePhoto&) const {}
    void operator()(const ControlCommand::SetEVBias& c) const { appendMilli(out, c.bias); }
    void operator()(const ControlCommand::SetAELock& c) const { appendFlag(out, c.locked); }
    void operator()(const ControlCommand::SetWhiteBalanceAuto&) const {}
    void operator()(const ControlCommand::SetWhiteBalanceLocked& c) const {
        appendMilli(out, c.kelvin);
        appendMilli(out, c.tint);
    }
    void operator()(const ControlCommand::SetAFLock& c) const { appendFlag(out, c.locked); }
    void operator()(const ControlCommand::SetExposureMode& c) const { out.push_back(c.mode); }
    void operator()(const ControlCommand::SetShutter& c) const { appendMicro(out, c.seconds); }
    void operator()(const ControlCommand::SetISO& c) const { appendMilli(out, c.iso); }
    void operator()(const ControlCommand::SetZoom& c) const {
        appendMilli(out, c.factor);
        appendFlag(out, c.detent);
    }
    void operator()(const ControlCommand::SetAperture& c) const {
        out.push_back(rawValue(c.mode));
        appendMilli(out, c.value);
    }
    void operator()(const ControlCommand::CancelTracking&) const {}
    void operator()(const ControlCommand::StartTracking& c) const {
        appendMilli(out, c.x);
        appendMilli(out, c.y);
    }
};

}  // namespace

Bytes ControlCommand::encoded() const {
    Bytes out;
    out.reserve(payloadLength[opcode()]);
    out.push_back(opcode());
    std::visit(Encoder{out}, value);
    return out;
}

std::optional<ControlCommand> ControlCommand::decode(ByteView payload) {
    if (payload.empty()) return std::nullopt;
    const std::uint8_t op = payload[0];
    if (op < 1 || op > 15) return std::nullopt;
    if (payload.size() < payloadLength[op]) return std::nullopt;

    auto milli = [&](std::size_t at) { return readMilli(payload, at); };
    auto flag = [&](std::size_t at) { return payload[at] != 0; };
    switch (op) {
        case 1: return tap(milli(1), milli(5));
        case 2: return setRecording(flag(1));
        case 3: return capturePhoto();
        case 4: return setEVBias(milli(1));
        case 5: return setAELock(flag(1));
        case 6: return setWhiteBalanceAuto();
        case 7: return setWhiteBalanceLocked(milli(1), milli(5));
        case 8: return setAFLock(flag(1));
        case 9: return setExposureMode(payload[1]);
        case 10: return setShutter(readMicro(payload, 1));
        case 11: return setISO(milli(1));
        case 12: return setZoom(milli(1), flag(5));
        case 13: {
            const auto mode = ApertureWire::modeFromRawValue(payload[1]);
            if (!mode) return std::nullopt;
            return setAperture(*mode, milli(2));
        }
        case 14: return cancelTracking();
        default: return startTracking(milli(1), milli(5));
    }
}

LinkFrame controlFrame(const ControlCommand& command) {
    return LinkFrame(LinkFrame::Kind::controlCommand, command.encoded());
}

std::optional<ControlCommand> controlCommand(const LinkFrame& frame) { return ControlCommand::decode(frame.payload); }

const LinkFrame& controlCapableFrame() {
    static const LinkFrame frame(LinkFrame::Kind::controlCapable, Bytes{});
    return frame;
}

const LinkFrame& controlSubscribeFrame() {
    static const LinkFrame frame(LinkFrame::Kind::controlSubscribe, Bytes{});
    return frame;
}

}  // namespace orvane::link
