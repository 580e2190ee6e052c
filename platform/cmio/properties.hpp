#pragma once
// Object ids, property addresses and the property records of the camera-extension
// API, with the byte forms property values take on the camera bus.

#include "platform/bytes.hpp"
#include "platform/cmio/status.hpp"
#include "platform/coremedia/format_description.hpp"
#include "platform/coremedia/media_time.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane::platform::cmio {

using ObjectID = std::uint32_t;
inline constexpr ObjectID systemObject = 1;

// Property selectors. The first four are the device-level camera interface's own codes.
namespace selector {
inline constexpr std::uint32_t devices = corevideo::fourCharCode("dev#");            // system: u32[] device ids
inline constexpr std::uint32_t name = corevideo::fourCharCode("lnam");               // device, stream: string
inline constexpr std::uint32_t streams = corevideo::fourCharCode("stm#");            // device: u32[] stream ids
inline constexpr std::uint32_t direction = corevideo::fourCharCode("sdir");          // stream: u32
inline constexpr std::uint32_t manufacturer = corevideo::fourCharCode("mfgr");       // system: string
inline constexpr std::uint32_t model = corevideo::fourCharCode("modl");              // device: string
inline constexpr std::uint32_t activeFormatIndex = corevideo::fourCharCode("afmt");  // stream: i32
inline constexpr std::uint32_t frameDuration = corevideo::fourCharCode("fdur");      // stream: time
inline constexpr std::uint32_t formats = corevideo::fourCharCode("fmts");            // stream: format list
}  // namespace selector
inline constexpr std::uint32_t scopeGlobal = corevideo::fourCharCode("glob");
inline constexpr std::uint32_t elementMain = 0;

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = scopeGlobal;
    std::uint32_t element = elementMain;
    bool operator==(const PropertyAddress&) const = default;
};

enum class StreamDirection : std::uint32_t { source = 0, sink = 1 };
enum class ClockType : std::uint32_t { hostTime = 0 };

// What the stream's direction property reads on the bus. The device-level interface
// reports directions inverted against the extension API: the sink stream reads 0,
// the source stream 1.
std::uint32_t directionPropertyValue(StreamDirection direction);

enum class PropertyKey { providerManufacturer, deviceModel, streamActiveFormatIndex, streamFrameDuration };
using PropertyKeys = std::set<PropertyKey>;

// Default-constructed records are "made empty": every field absent.
struct ProviderProperties {
    std::optional<std::string> manufacturer;
    bool operator==(const ProviderProperties&) const = default;
};
struct DeviceProperties {
    std::optional<std::string> model;
    bool operator==(const DeviceProperties&) const = default;
};
struct StreamProperties {
    std::optional<int> activeFormatIndex;
    std::optional<coremedia::MediaTime> frameDuration;
    bool operator==(const StreamProperties&) const = default;
};

struct StreamFormat {
    coremedia::VideoFormatDescription formatDescription;
    coremedia::MediaTime maxFrameDuration;
    coremedia::MediaTime minFrameDuration;
    std::optional<std::vector<coremedia::MediaTime>> validFrameDurations;
    bool operator==(const StreamFormat&) const = default;
};

struct ScheduledOutput {
    std::uint64_t sequenceNumber = 0;
    std::uint64_t hostTimeInNanoseconds = 0;
    bool operator==(const ScheduledOutput&) const = default;
};

// An error of the extension API: a status and the text a client is shown.
struct Error {
    Status code = status::refused;
    std::string text;
    const std::string& localizedDescription() const { return text; }
    bool operator==(const Error&) const = default;
};

// Property values on the wire (host byte order). Decoders return absent for a wrong size.
namespace wire {
Bytes encodeU32(std::uint32_t value);
std::optional<std::uint32_t> decodeU32(ByteView bytes);
Bytes encodeI32(std::int32_t value);
std::optional<std::int32_t> decodeI32(ByteView bytes);
Bytes encodeU32Array(const std::vector<std::uint32_t>& values);
std::optional<std::vector<std::uint32_t>> decodeU32Array(ByteView bytes);
// {i64 value, i32 timescale}; timescale 0 is an invalid time.
Bytes encodeTime(const coremedia::MediaTime& time);
std::optional<coremedia::MediaTime> decodeTime(ByteView bytes);
// u32 count, then per format {u32 fourcc, i32 width, i32 height, time min, time max}.
// The list of valid durations does not travel.
Bytes encodeFormats(const std::vector<StreamFormat>& formats);
std::optional<std::vector<StreamFormat>> decodeFormats(ByteView bytes);
// UTF-8 text, no terminator; absent when not UTF-8.
Bytes encodeString(const std::string& text);
std::optional<std::string> decodeString(ByteView bytes);

bool isValidUtf8(ByteView bytes);
}  // namespace wire

}  // namespace orvane::platform::cmio
