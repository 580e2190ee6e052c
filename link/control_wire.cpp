#include "link/control_wire.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace orvane::link {

namespace {

constexpr float milliScale = 1'000.0f;
constexpr float microScale = 1'000'000.0f;

void appendFixed(Bytes& payload, float value, float scale) {
    // Everything in single precision, as the phone computes it: a product that lands on
    // a half must round the same way on both ends (std::round: halves away from zero).
    const float v = std::round(value * scale);
    std::int32_t fixed = 0;
    if (std::isfinite(v)) {
        // 2,147,483,520 is the largest float below 2^31; 2^31 itself would not convert.
        fixed = static_cast<std::int32_t>(std::clamp(v, -2147483648.0f, 2147483520.0f));
    }
    const auto bits = static_cast<std::uint32_t>(fixed);
    payload.push_back(static_cast<std::uint8_t>(bits >> 24));
    payload.push_back(static_cast<std::uint8_t>(bits >> 16));
    payload.push_back(static_cast<std::uint8_t>(bits >> 8));
    payload.push_back(static_cast<std::uint8_t>(bits));
}

float readFixed(ByteView payload, std::size_t at, float scale) {
    if (at > payload.size() || payload.size() - at < 4) throw std::out_of_range("fixed-point read past the payload");
    const std::uint32_t bits = std::uint32_t{payload[at]} << 24 | std::uint32_t{payload[at + 1]} << 16 |
                               std::uint32_t{payload[at + 2]} << 8 | std::uint32_t{payload[at + 3]};
    return static_cast<float>(static_cast<std::int32_t>(bits)) / scale;
}

std::string printed(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

void appendMilli(Bytes& payload, float value) { appendFixed(payload, value, milliScale); }
void appendMicro(Bytes& payload, float value) { appendFixed(payload, value, microScale); }
float readMilli(ByteView payload, std::size_t at) { return readFixed(payload, at, milliScale); }
float readMicro(ByteView payload, std::size_t at) { return readFixed(payload, at, microScale); }

std::string_view label(ExposureModeWire mode) {
    switch (mode) {
        case ExposureModeWire::program: return "P";
        case ExposureModeWire::shutterPriority: return "S";
        case ExposureModeWire::isoPriority: return "I";
        case ExposureModeWire::manual: return "M";
    }
    return "P";
}

std::optional<ExposureModeWire> exposureModeFromRawValue(std::uint8_t raw) {
    if (raw > 3) return std::nullopt;
    return static_cast<ExposureModeWire>(raw);
}

ExposureModeWire exposureModeFromCode(std::uint8_t code) {
    return exposureModeFromRawValue(code).value_or(ExposureModeWire::program);
}

std::optional<ApertureWire::Mode> ApertureWire::modeFromRawValue(std::uint8_t raw) {
    if (raw > 1) return std::nullopt;
    return static_cast<Mode>(raw);
}

std::optional<TrackingPhaseWire> trackingPhaseFromRawValue(std::uint8_t raw) {
    if (raw > 3) return std::nullopt;
    return static_cast<TrackingPhaseWire>(raw);
}

TrackingPhaseWire trackingPhaseFromCode(std::uint8_t code) {
    return trackingPhaseFromRawValue(code).value_or(TrackingPhaseWire::off);
}

std::vector<ZoomWire::Chip> ZoomWire::chips(std::uint8_t available) {
    std::vector<Chip> out;
    for (std::size_t i = 0; i < candidateFactors.size(); ++i) {
        const auto bit = static_cast<std::uint8_t>(1u << i);
        if (available & bit) out.push_back(Chip{candidateFactors[i], bit, chipLabel(candidateFactors[i])});
    }
    return out;
}

std::string ZoomWire::chipLabel(float factor) {
    if (factor == 1.0f) return "1×";
    // The tenths are computed in single precision and only then widened for printing.
    if (factor < 1.0f) return printed(".%.0f", static_cast<double>(factor * 10.0f));
    if (std::isfinite(factor) && factor == std::trunc(factor)) return printed("%.0f", static_cast<double>(factor));
    return printed("%.1f", static_cast<double>(factor));
}

std::string ZoomWire::badgeLabel(float factor) {
    if (factor == 1.0f) return "1×";
    return chipLabel(factor) + "×";
}

bool ZoomWire::isActive(float chip, float current) {
    // Factors are decimal quantities (the wire carries thousandths), so "closer than 0.05"
    // is meant in decimal: 2 and 2.05 are 0.05 apart and not active, although their
    // single-precision forms differ by 0.04999995. The allowance is far below the wire's
    // resolution and above the rounding error of factors up to 16.
    return std::fabs(static_cast<double>(chip) - static_cast<double>(current)) < 0.05 - 1e-6;
}

std::string_view label(WhiteBalancePreset preset) {
    switch (preset) {
        case WhiteBalancePreset::tungsten: return "Tungsten";
        case WhiteBalancePreset::daylight: return "Daylight";
        case WhiteBalancePreset::shade: return "Shade";
    }
    return "Daylight";
}

float kelvin(WhiteBalancePreset preset) {
    switch (preset) {
        case WhiteBalancePreset::tungsten: return 3200.0f;
        case WhiteBalancePreset::daylight: return 5600.0f;
        case WhiteBalancePreset::shade: return 7500.0f;
    }
    return 5600.0f;
}

float tint(WhiteBalancePreset preset) { return preset == WhiteBalancePreset::shade ? 10.0f : 0.0f; }

}  // namespace orvane::link
