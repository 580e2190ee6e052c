#include "platform/cmio/protocol.hpp"
#include "platform/cmio/wire_io.hpp"

#include <fmt/format.h>

namespace orvane::platform::cmio::protocol {

namespace {

using wire::Reader;
using wire::Writer;

constexpr auto lastType = MessageType::error;

void putRequest(Writer& w, const PropertyRequest& r) {
    w.put<std::uint32_t>(r.object).put(r.address.selector).put(r.address.scope).put(r.address.element);
}

PropertyRequest getRequest(Reader& r) {
    PropertyRequest out;
    out.object = r.get<std::uint32_t>();
    out.address.selector = r.get<std::uint32_t>();
    out.address.scope = r.get<std::uint32_t>();
    out.address.element = r.get<std::uint32_t>();
    return out;
}

std::string cut(const std::string& text) { return text.size() > maxStringLength ? text.substr(0, maxStringLength) : text; }

void encodeBody(Writer& w, const Message& message) {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Hello>) {
                w.put(m.minVersion).put(m.maxVersion).put(static_cast<std::uint32_t>(m.role)).string(cut(m.name));
            } else if constexpr (std::is_same_v<T, HelloOk>) {
                w.put(m.version);
                w.put<std::uint16_t>(0);
                w.put(m.generation);
            } else if constexpr (std::is_same_v<T, GetSize>) {
                putRequest(w, m.request);
            } else if constexpr (std::is_same_v<T, GetProp>) {
                putRequest(w, m.request);
                w.put(m.maxBytes);
            } else if constexpr (std::is_same_v<T, SetProp>) {
                putRequest(w, m.request);
                w.blob(m.data);
            } else if constexpr (std::is_same_v<T, CopyQueue>) {
                w.put(m.stream);
            } else if constexpr (std::is_same_v<T, Start> || std::is_same_v<T, Stop>) {
                w.put(m.device).put(m.stream);
            } else if constexpr (std::is_same_v<T, Reply>) {
                w.put(m.status).string(cut(m.text)).blob(m.data);
            } else if constexpr (std::is_same_v<T, BufAnnounce>) {
                w.put(m.index).put(m.layout.width).put(m.layout.height).put(m.layout.bytesPerRow);
                w.put(m.layout.pixelFormat).put(m.layout.offset).put(m.layout.byteSize);
            } else if constexpr (std::is_same_v<T, BufForget>) {
                w.put(m.index);
            } else if constexpr (std::is_same_v<T, BufRelease>) {
                w.put(m.index).put(m.count);
            } else if constexpr (std::is_same_v<T, Enqueue>) {
                w.put(m.queueId).put(m.index).put(m.sequence).put(m.discontinuity);
                w.time(m.presentationTime).time(m.duration);
            } else if constexpr (std::is_same_v<T, Dequeued>) {
                w.put(m.queueId).put(m.sequence);
            } else if constexpr (std::is_same_v<T, EnqueueRejected>) {
                w.put(m.queueId).put(m.sequence).put(m.status);
            } else if constexpr (std::is_same_v<T, ScheduledOutputChanged>) {
                w.put(m.stream).put(m.sequence).put(m.hostTimeNs);
            } else if constexpr (std::is_same_v<T, Sample>) {
                w.put(m.stream).put(m.index).put(m.discontinuity).put(m.hostTimeNs);
                w.time(m.presentationTime).time(m.duration);
                w.put<std::uint32_t>(m.sequence ? 1 : 0);
                w.put<std::uint64_t>(m.sequence.value_or(0));
            } else if constexpr (std::is_same_v<T, PropsChanged>) {
                w.put(m.object).put(static_cast<std::uint32_t>(m.values.size()));
                for (const auto& v : m.values) w.put(v.selector).blob(v.data);
            } else if constexpr (std::is_same_v<T, ErrorMessage>) {
                w.put(m.requestId).put(m.status).string(cut(m.text));
            } else {
                static_assert(std::is_same_v<T, ErrorMessage>, "every message type is encoded");
            }
        },
        message);
}

struct BodyError {
    std::string text;
};

// Reads a string field; sets error on a long or non-UTF-8 one.
std::string readString(Reader& r, std::optional<BodyError>& error) {
    auto bytes = r.blob(maxStringLength);
    if (r.tooLong()) {
        if (!error) error = BodyError{fmt::format("string longer than {} bytes", maxStringLength)};
        return {};
    }
    if (!r.ok()) return {};
    if (!wire::isValidUtf8(bytes)) {
        if (!error) error = BodyError{"string is not UTF-8"};
        return {};
    }
    return std::string(bytes.begin(), bytes.end());
}

Bytes readBlob(Reader& r) {
    auto bytes = r.blob(maxPacketSize);
    return Bytes(bytes.begin(), bytes.end());
}

// The body of a packet of a known type, or why it cannot be read.
std::variant<Message, BodyError> decodeBody(MessageType type, Reader& r) {
    std::optional<BodyError> error;
    Message message;
    switch (type) {
    case MessageType::hello: {
        Hello m;
        m.minVersion = r.get<std::uint16_t>();
        m.maxVersion = r.get<std::uint16_t>();
        auto role = r.get<std::uint32_t>();
        m.name = readString(r, error);
        if (r.ok() && !error && role != std::uint32_t(PeerRole::feeder) && role != std::uint32_t(PeerRole::cameraClient))
            error = BodyError{fmt::format("unknown peer role {}", role)};
        m.role = static_cast<PeerRole>(role);
        message = std::move(m);
        break;
    }
    case MessageType::helloOk: {
        HelloOk m;
        m.version = r.get<std::uint16_t>();
        (void)r.get<std::uint16_t>();
        m.generation = r.get<std::uint64_t>();
        message = m;
        break;
    }
    case MessageType::getSize: message = GetSize{getRequest(r)}; break;
    case MessageType::getProp: {
        GetProp m{getRequest(r), 0};
        m.maxBytes = r.get<std::uint32_t>();
        message = m;
        break;
    }
    case MessageType::setProp: {
        SetProp m{getRequest(r), {}};
        m.data = readBlob(r);
        message = std::move(m);
        break;
    }
    case MessageType::copyQueue: message = CopyQueue{r.get<std::uint32_t>()}; break;
    case MessageType::start: {
        Start m;
        m.device = r.get<std::uint32_t>();
        m.stream = r.get<std::uint32_t>();
        message = m;
        break;
    }
    case MessageType::stop: {
        Stop m;
        m.device = r.get<std::uint32_t>();
        m.stream = r.get<std::uint32_t>();
        message = m;
        break;
    }
    case MessageType::reply: {
        Reply m;
        m.status = r.get<std::int32_t>();
        m.text = readString(r, error);
        m.data = readBlob(r);
        message = std::move(m);
        break;
    }
    case MessageType::bufAnnounce: {
        BufAnnounce m;
        m.index = r.get<std::uint32_t>();
        m.layout.width = r.get<std::int32_t>();
        m.layout.height = r.get<std::int32_t>();
        m.layout.bytesPerRow = r.get<std::uint32_t>();
        m.layout.pixelFormat = r.get<std::uint32_t>();
        m.layout.offset = r.get<std::uint64_t>();
        m.layout.byteSize = r.get<std::uint64_t>();
        message = m;
        break;
    }
    case MessageType::bufForget: message = BufForget{r.get<std::uint32_t>()}; break;
    case MessageType::bufRelease: {
        BufRelease m;
        m.index = r.get<std::uint32_t>();
        m.count = r.get<std::uint32_t>();
        message = m;
        break;
    }
    case MessageType::enqueue: {
        Enqueue m;
        m.queueId = r.get<std::uint32_t>();
        m.index = r.get<std::uint32_t>();
        m.sequence = r.get<std::uint64_t>();
        m.discontinuity = r.get<std::uint32_t>();
        m.presentationTime = r.time();
        m.duration = r.time();
        message = m;
        break;
    }
    case MessageType::dequeued: {
        Dequeued m;
        m.queueId = r.get<std::uint32_t>();
        m.sequence = r.get<std::uint64_t>();
        message = m;
        break;
    }
    case MessageType::enqueueRejected: {
        EnqueueRejected m;
        m.queueId = r.get<std::uint32_t>();
        m.sequence = r.get<std::uint64_t>();
        m.status = r.get<std::int32_t>();
        message = m;
        break;
    }
    case MessageType::scheduledOutput: {
        ScheduledOutputChanged m;
        m.stream = r.get<std::uint32_t>();
        m.sequence = r.get<std::uint64_t>();
        m.hostTimeNs = r.get<std::uint64_t>();
        message = m;
        break;
    }
    case MessageType::sample: {
        Sample m;
        m.stream = r.get<std::uint32_t>();
        m.index = r.get<std::uint32_t>();
        m.discontinuity = r.get<std::uint32_t>();
        m.hostTimeNs = r.get<std::uint64_t>();
        m.presentationTime = r.time();
        m.duration = r.time();
        auto hasSequence = r.get<std::uint32_t>();
        auto sequence = r.get<std::uint64_t>();
        if (hasSequence != 0) m.sequence = sequence;
        message = m;
        break;
    }
    case MessageType::propsChanged: {
        PropsChanged m;
        m.object = r.get<std::uint32_t>();
        auto count = r.get<std::uint32_t>();
        for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
            PropertyValue v;
            v.selector = r.get<std::uint32_t>();
            v.data = readBlob(r);
            if (r.ok()) m.values.push_back(std::move(v));
        }
        message = std::move(m);
        break;
    }
    case MessageType::error: {
        ErrorMessage m;
        m.requestId = r.get<std::uint32_t>();
        m.status = r.get<std::int32_t>();
        m.text = readString(r, error);
        message = std::move(m);
        break;
    }
    }
    if (error) return *error;
    if (!r.ok()) return BodyError{fmt::format("short body for {}", messageTypeName(type))};
    return message;
}

}  // namespace

std::string_view messageTypeName(MessageType type) {
    switch (type) {
    case MessageType::hello: return "HELLO";
    case MessageType::helloOk: return "HELLO_OK";
    case MessageType::getSize: return "GET_SIZE";
    case MessageType::getProp: return "GET_PROP";
    case MessageType::setProp: return "SET_PROP";
    case MessageType::copyQueue: return "COPY_QUEUE";
    case MessageType::start: return "START";
    case MessageType::stop: return "STOP";
    case MessageType::reply: return "REPLY";
    case MessageType::bufAnnounce: return "BUF_ANNOUNCE";
    case MessageType::bufForget: return "BUF_FORGET";
    case MessageType::bufRelease: return "BUF_RELEASE";
    case MessageType::enqueue: return "ENQUEUE";
    case MessageType::dequeued: return "DEQUEUED";
    case MessageType::enqueueRejected: return "ENQUEUE_REJECTED";
    case MessageType::scheduledOutput: return "SCHEDULED_OUTPUT";
    case MessageType::sample: return "SAMPLE";
    case MessageType::propsChanged: return "PROPS_CHANGED";
    case MessageType::error: return "ERROR";
    }
    return "?";
}

MessageType messageType(const Message& message) { return static_cast<MessageType>(message.index() + 1); }

std::size_t fdCountOf(MessageType type) { return type == MessageType::bufAnnounce ? 1 : 0; }

Bytes encode(std::uint32_t requestId, const Message& message) {
    auto type = messageType(message);
    Writer w;
    w.put<std::uint32_t>(0).put(version).put(static_cast<std::uint16_t>(type)).put(requestId);
    w.put(static_cast<std::uint16_t>(fdCountOf(type))).put<std::uint16_t>(0);
    encodeBody(w, message);
    auto bytes = w.take();
    auto length = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

std::variant<Packet, DecodeFailure> decode(ByteView bytes, const ReceiveInfo& info) {
    auto fail = [](std::string text, std::uint32_t requestId = 0) {
        return DecodeFailure{status::protocolError, std::move(text), true, requestId};
    };
    if (info.controlTruncated) return fail("control data truncated (too many descriptors)");
    if (info.dataTruncated || bytes.size() > maxPacketSize)
        return fail(fmt::format("packet larger than {} bytes", maxPacketSize));
    if (bytes.size() < headerSize) return fail(fmt::format("packet of {} bytes is shorter than its header", bytes.size()));

    Reader header(bytes.first(headerSize));
    auto length = header.get<std::uint32_t>();
    auto packetVersion = header.get<std::uint16_t>();
    auto rawType = header.get<std::uint16_t>();
    auto requestId = header.get<std::uint32_t>();
    auto fdCount = header.get<std::uint16_t>();
    auto zero = header.get<std::uint16_t>();

    if (length != bytes.size())
        return fail(fmt::format("length field {} does not match the packet size {}", length, bytes.size()), requestId);
    if (packetVersion != version) return fail(fmt::format("unknown protocol version {}", packetVersion), requestId);
    if (zero != 0) return fail("reserved header field is not zero", requestId);
    if (fdCount != info.fdsReceived)
        return fail(fmt::format("header announces {} descriptors, {} arrived", fdCount, info.fdsReceived), requestId);
    if (rawType == 0 || rawType > static_cast<std::uint16_t>(lastType))
        return DecodeFailure{status::refused, fmt::format("unknown message type {}", rawType), false, requestId};
    auto type = static_cast<MessageType>(rawType);
    if (fdCount != fdCountOf(type)) {
        return fail(fdCountOf(type) == 0
                        ? fmt::format("descriptors on {}, which takes none", messageTypeName(type))
                        : fmt::format("{} needs exactly {} descriptor, got {}", messageTypeName(type), fdCountOf(type), fdCount),
                    requestId);
    }
    Reader body(bytes.subspan(headerSize));
    auto decoded = decodeBody(type, body);
    if (auto* e = std::get_if<BodyError>(&decoded)) return fail(std::move(e->text), requestId);
    return Packet{requestId, std::move(std::get<Message>(decoded))};
}

}  // namespace orvane::platform::cmio::protocol
