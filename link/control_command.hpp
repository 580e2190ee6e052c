#pragma once
// Camera-control commands the Mac sends to the phone in `controlCommand` frames:
// an opcode byte (1 to 15) followed by fixed operands.

#include "link/control_wire.hpp"
#include "link/link_frame.hpp"
#include "platform/bytes.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace orvane::link {

struct ControlCommand {
    // One struct per case; floats compare numerically, so a NaN operand never compares equal.
    struct Tap {
        float x;
        float y;
        bool operator==(const Tap&) const = default;
    };
    struct SetRecording {
        bool recording;
        bool operator==(const SetRecording&) const = default;
    };
    struct CapturePhoto {
        bool operator==(const CapturePhoto&) const = default;
    };
    struct SetEVBias {
        float bias;
        bool operator==(const SetEVBias&) const = default;
    };
    struct SetAELock {
        bool locked;
        bool operator==(const SetAELock&) const = default;
    };
    struct SetWhiteBalanceAuto {
        bool operator==(const SetWhiteBalanceAuto&) const = default;
    };
    struct SetWhiteBalanceLocked {
        float kelvin;
        float tint;
        bool operator==(const SetWhiteBalanceLocked&) const = default;
    };
    struct SetAFLock {
        bool locked;
        bool operator==(const SetAFLock&) const = default;
    };
    struct SetExposureMode {
        std::uint8_t mode;  // an ExposureModeWire raw value, carried unchecked
        bool operator==(const SetExposureMode&) const = default;
    };
    struct SetShutter {
        float seconds;
        bool operator==(const SetShutter&) const = default;
    };
    struct SetISO {
        float iso;
        bool operator==(const SetISO&) const = default;
    };
    struct SetZoom {
        float factor;
        bool detent;  // the factor is a lens step
        bool operator==(const SetZoom&) const = default;
    };
    struct SetAperture {
        ApertureWire::Mode mode;
        float value;  // the f-number when mode is `value`
        bool operator==(const SetAperture&) const = default;
    };
    struct CancelTracking {
        bool operator==(const CancelTracking&) const = default;
    };
    struct StartTracking {
        float x;
        float y;
        bool operator==(const StartTracking&) const = default;
    };

    // In opcode order: the opcode is the index + 1.
    using Case = std::variant<Tap, SetRecording, CapturePhoto, SetEVBias, SetAELock, SetWhiteBalanceAuto,
                              SetWhiteBalanceLocked, SetAFLock, SetExposureMode, SetShutter, SetISO, SetZoom,
                              SetAperture, CancelTracking, StartTracking>;
    Case value;

    static ControlCommand tap(float x, float y) { return {Tap{x, y}}; }
    static ControlCommand setRecording(bool recording) { return {SetRecording{recording}}; }
    static ControlCommand capturePhoto() { return {CapturePhoto{}}; }
    static ControlCommand setEVBias(float bias) { return {SetEVBias{bias}}; }
    static ControlCommand setAELock(bool locked) { return {SetAELock{locked}}; }
    static ControlCommand setWhiteBalanceAuto() { return {SetWhiteBalanceAuto{}}; }
    static ControlCommand setWhiteBalanceLocked(float kelvin, float tint) {
        return {SetWhiteBalanceLocked{kelvin, tint}};
    }
    static ControlCommand setAFLock(bool locked) { return {SetAFLock{locked}}; }
    static ControlCommand setExposureMode(std::uint8_t mode) { return {SetExposureMode{mode}}; }
    static ControlCommand setShutter(float seconds) { return {SetShutter{seconds}}; }
    static ControlCommand setISO(float iso) { return {SetISO{iso}}; }
    static ControlCommand setZoom(float factor, bool detent) { return {SetZoom{factor, detent}}; }
    static ControlCommand setAperture(ApertureWire::Mode mode, float value) { return {SetAperture{mode, value}}; }
    static ControlCommand cancelTracking() { return {CancelTracking{}}; }
    static ControlCommand startTracking(float x, float y) { return {StartTracking{x, y}}; }

    std::uint8_t opcode() const { return static_cast<std::uint8_t>(value.index() + 1); }

    // The payload: opcode, then the operands (floats in milli form, shutter seconds in
    // micro form, Bools as 1 or 0). Never fails.
    Bytes encoded() const;
    // Absent for an empty payload, an unknown opcode, a payload shorter than the
    // opcode's operands or an aperture mode other than 0 and 1. Trailing bytes are ignored.
    static std::optional<ControlCommand> decode(ByteView payload);

    bool operator==(const ControlCommand&) const = default;
};

// A `controlCommand` frame carrying the command.
LinkFrame controlFrame(const ControlCommand& command);
// The frame's payload read as a command, whatever the frame's kind (callers test it).
std::optional<ControlCommand> controlCommand(const LinkFrame& frame);
// The empty frames by which the phone announces that it takes commands and the Mac
// asks for camera state.
const LinkFrame& controlCapableFrame();
const LinkFrame& controlSubscribeFrame();

}  // namespace orvane::link
