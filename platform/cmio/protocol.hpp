#pragma once
// The camera bus's packets (version 1). One packet per SOCK_SEQPACKET message:
//
//   header, 16 bytes, host byte order:
//     u32 length     the whole packet; must equal the received size
//     u16 version    1
//     u16 type       MessageType
//     u32 requestId  echoed in the answer; 0 for notifications
//     u16 fdCount    descriptors passed with this message (1 for BUF_ANNOUNCE, else 0)
//     u16 zero
//   body: fixed-size fields, strings as u32 length + UTF-8 (at most 1024 bytes).
//
// A packet is at most 64 KiB. A body longer than its type needs is accepted (fields
// may only ever be appended). Everything here is pure: the socket layer passes how
// many descriptors arrived and whether the control data was cut.

#include "platform/bytes.hpp"
#include "platform/cmio/properties.hpp"
#include "platform/cmio/status.hpp"
#include "platform/coremedia/media_time.hpp"
#include "platform/corevideo/pixel_buffer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::platform::cmio::protocol {

inline constexpr std::uint16_t version = 1;
inline constexpr std::size_t headerSize = 16;
inline constexpr std::size_t maxPacketSize = 64 * 1024;
inline constexpr std::size_t maxStringLength = 1024;

enum class MessageType : std::uint16_t {
    hello = 1,
    helloOk,
    getSize,
    getProp,
    setProp,
    copyQueue,
    start,
    stop,
    reply,
    bufAnnounce,
    bufForget,
    bufRelease,
    enqueue,
    dequeued,
    enqueueRejected,
    scheduledOutput,
    sample,
    propsChanged,
    error,
};

std::string_view messageTypeName(MessageType type);  // "HELLO", "BUF_ANNOUNCE", …

enum class PeerRole : std::uint32_t { feeder = 1, cameraClient = 2 };

struct PropertyRequest {
    ObjectID object = 0;
    PropertyAddress address;
    bool operator==(const PropertyRequest&) const = default;
};

struct Hello {
    std::uint16_t minVersion = version;
    std::uint16_t maxVersion = version;
    PeerRole role = PeerRole::cameraClient;
    std::string name;  // for diagnosis only
    bool operator==(const Hello&) const = default;
};
struct HelloOk {
    std::uint16_t version = protocol::version;
    std::uint64_t generation = 0;  // random per server launch
    bool operator==(const HelloOk&) const = default;
};
struct GetSize {
    PropertyRequest request;
    bool operator==(const GetSize&) const = default;
};
struct GetProp {
    PropertyRequest request;
    std::uint32_t maxBytes = 0;
    bool operator==(const GetProp&) const = default;
};
struct SetProp {
    PropertyRequest request;
    Bytes data;
    bool operator==(const SetProp&) const = default;
};
struct CopyQueue {
    ObjectID stream = 0;
    bool operator==(const CopyQueue&) const = default;
};
struct Start {
    ObjectID device = 0;
    ObjectID stream = 0;
    bool operator==(const Start&) const = default;
};
struct Stop {
    ObjectID device = 0;
    ObjectID stream = 0;
    bool operator==(const Stop&) const = default;
};
// The answer to GET_SIZE (data: u32 size), GET_PROP (data: the value), SET_PROP,
// COPY_QUEUE (data: u32 queueId, u32 capacity), START and STOP.
struct Reply {
    Status status = status::ok;
    std::string text;
    Bytes data;
    bool operator==(const Reply&) const = default;
};
// Registers a buffer in the sender's index space of this connection; one fd.
struct BufAnnounce {
    std::uint32_t index = 0;
    corevideo::PixelBufferLayout layout;
    bool operator==(const BufAnnounce&) const = default;
};
struct BufForget {
    std::uint32_t index = 0;
    bool operator==(const BufForget&) const = default;
};
struct BufRelease {
    std::uint32_t index = 0;
    std::uint32_t count = 1;
    bool operator==(const BufRelease&) const = default;
};
struct Enqueue {
    std::uint32_t queueId = 0;
    std::uint32_t index = 0;
    std::uint64_t sequence = 0;
    std::uint32_t discontinuity = 0;
    coremedia::MediaTime presentationTime;
    coremedia::MediaTime duration;
    bool operator==(const Enqueue&) const = default;
};
struct Dequeued {
    std::uint32_t queueId = 0;
    std::uint64_t sequence = 0;
    bool operator==(const Dequeued&) const = default;
};
struct EnqueueRejected {
    std::uint32_t queueId = 0;
    std::uint64_t sequence = 0;
    Status status = status::full;
    bool operator==(const EnqueueRejected&) const = default;
};
struct ScheduledOutputChanged {
    ObjectID stream = 0;
    std::uint64_t sequence = 0;
    std::uint64_t hostTimeNs = 0;
    bool operator==(const ScheduledOutputChanged&) const = default;
};
struct Sample {
    ObjectID stream = 0;
    std::uint32_t index = 0;
    std::uint32_t discontinuity = 0;
    std::uint64_t hostTimeNs = 0;
    coremedia::MediaTime presentationTime;
    coremedia::MediaTime duration;
    std::optional<std::uint64_t> sequence;  // the buffer's sequence-number attachment, when it has one
    bool operator==(const Sample&) const = default;
};
struct PropertyValue {
    std::uint32_t selector = 0;
    Bytes data;
    bool operator==(const PropertyValue&) const = default;
};
struct PropsChanged {
    ObjectID object = 0;
    std::vector<PropertyValue> values;
    bool operator==(const PropsChanged&) const = default;
};
struct ErrorMessage {
    std::uint32_t requestId = 0;
    Status status = status::protocolError;
    std::string text;
    bool operator==(const ErrorMessage&) const = default;
};

using Message = std::variant<Hello, HelloOk, GetSize, GetProp, SetProp, CopyQueue, Start, Stop, Reply, BufAnnounce,
                             BufForget, BufRelease, Enqueue, Dequeued, EnqueueRejected, ScheduledOutputChanged, Sample,
                             PropsChanged, ErrorMessage>;

MessageType messageType(const Message& message);
// Descriptors a message of this type carries (1 for BUF_ANNOUNCE, else 0).
std::size_t fdCountOf(MessageType type);

struct Packet {
    std::uint32_t requestId = 0;
    Message message;
    bool operator==(const Packet&) const = default;
};

// Header and body. Strings longer than maxStringLength are cut (our own texts never are).
Bytes encode(std::uint32_t requestId, const Message& message);
inline Bytes encode(const Packet& packet) { return encode(packet.requestId, packet.message); }

// Why a packet was refused. fatal: the connection must be closed (ERROR 'prot');
// otherwise only this request is answered with an ERROR (an unknown type).
struct DecodeFailure {
    Status status = status::protocolError;
    std::string text;
    bool fatal = true;
    std::uint32_t requestId = 0;
    bool operator==(const DecodeFailure&) const = default;
};

struct ReceiveInfo {
    std::size_t fdsReceived = 0;
    bool controlTruncated = false;  // MSG_CTRUNC: descriptors were lost
    bool dataTruncated = false;     // MSG_TRUNC: the packet did not fit the receive buffer
};

std::variant<Packet, DecodeFailure> decode(ByteView bytes, const ReceiveInfo& info);

}  // namespace orvane::platform::cmio::protocol
