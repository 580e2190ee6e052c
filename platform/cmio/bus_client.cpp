#include "platform/cmio/bus_client.hpp"
#include "platform/cmio/buffer_descriptor.hpp"
#include "platform/cmio/buffer_table.hpp"
#include "platform/oslog/logger.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>

namespace orvane::platform::cmio::dal {

namespace {

namespace keys = coremedia::keys;
using corevideo::UniqueFd;

const oslog::Logger& busLog() {
    static const oslog::Logger log("com.vextor82.OrvaneCam", "CameraBus");
    return log;
}

}  // namespace

struct BusClient::Link {
    struct Pending {
        bool done = false;
        Status status = status::ok;
        std::string text;
        Bytes data;
        std::optional<protocol::HelloOk> hello;
    };

    std::unique_ptr<bus::PacketChannel> channel;
    UniqueFd wake;
    std::mutex mutex;
    std::condition_variable changed;
    bool alive = true;
    std::uint64_t generation = 0;
    std::map<std::uint32_t, Pending> pending;
    OutboundBuffers outbound;
    std::array<std::shared_ptr<corevideo::PixelBuffer>, maxAnnouncedBuffers> inbound;
    std::map<ObjectID, std::shared_ptr<Queue>> queues;  // by stream
    std::optional<protocol::ErrorMessage> farewell;     // why the server is closing the connection

    void signal() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    }
    // Never blocks; false when the connection cannot take the packet.
    bool send(Bytes packet, int fd = -1) {
        switch (channel->send(std::move(packet), fd)) {
        case bus::PacketChannel::SendResult::sent: return true;
        case bus::PacketChannel::SendResult::queued: signal(); return true;
        default: return false;
        }
    }
};

// The sink stream's queue as the feeder sees it: an entry counts from enqueue until the
// extension consumed or refused it.
class BusClient::Queue final : public coremedia::SimpleQueue {
public:
    Queue(std::weak_ptr<Link> link, std::uint32_t queueId, ObjectID stream, std::int32_t capacity,
          QueueAlteredProc proc, void* refCon)
        : SimpleQueue(capacity), queueId(queueId), stream(stream), proc(proc), refCon(refCon), link_(std::move(link)) {}

    Status enqueue(coremedia::SampleBufferRef element) override {
        if (!element) return noElement;
        auto link = link_.lock();
        if (!link) {
            invalidate();
            return queueInvalidated;
        }
        const auto& image = element->imageBuffer();
        coremedia::SampleBufferRef undone;
        bool broken = false;
        {
            std::lock_guard lock(link->mutex);
            if (!link->alive) {
                invalidate();
                return queueInvalidated;
            }
            if (auto s = SimpleQueue::enqueue(element); s != ok) return s;
            auto placement = link->outbound.place(*image);
            if (!placement) {
                undone = take(element.get());
                return queueFull;
            }
            protocol::Enqueue message;
            message.queueId = queueId;
            message.index = placement->index;
            message.sequence = element->attachmentValue<std::uint64_t>(keys::sequenceNumber).value_or(0);
            message.discontinuity =
                static_cast<std::uint32_t>(element->attachmentValue<std::uint64_t>(keys::discontinuityFlags).value_or(0));
            message.presentationTime = element->presentationTimeStamp();
            message.duration = element->duration();
            bool sent = true;
            for (auto index : placement->forget) sent = sent && link->send(protocol::encode(0, protocol::BufForget{index}));
            if (placement->announce)
                sent = sent && link->send(protocol::encode(0, protocol::BufAnnounce{placement->index, image->layout()}),
                                          image->fd());
            sent = sent && link->send(protocol::encode(0, message));
            if (sent) {
                inflight_.emplace_back(message.sequence, element.get());
                link->outbound.addLease(placement->index, image);
            } else {
                undone = take(element.get());
                broken = true;
            }
        }
        if (broken) {
            dropLink(link, status::stopped);
            return queueInvalidated;
        }
        return ok;
    }

    // The extension took or refused the entry with this sequence number (link mutex held).
    coremedia::SampleBufferRef settle(std::uint64_t sequence) {
        for (auto it = inflight_.begin(); it != inflight_.end(); ++it) {
            if (it->first == sequence) {
                auto* element = it->second;
                inflight_.erase(it);
                return take(element);
            }
        }
        return nullptr;
    }

    // The connection is gone (link mutex held): nothing in flight will come back.
    std::deque<coremedia::SampleBufferRef> abandon() {
        invalidate();
        inflight_.clear();
        return takeAll();
    }

    const std::uint32_t queueId;
    const ObjectID stream;
    const QueueAlteredProc proc;
    void* const refCon;

private:
    std::weak_ptr<Link> link_;
    std::deque<std::pair<std::uint64_t, const coremedia::SampleBuffer*>> inflight_;
};

BusClient::BusClient(BusClientOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : dispatch::SteadyClock::shared()) {}

BusClient::~BusClient() { disconnect(); }

void BusClient::dropLink(const std::shared_ptr<Link>& link, Status why) {
    if (!link) return;
    std::vector<std::shared_ptr<const void>> leases;
    std::array<std::shared_ptr<corevideo::PixelBuffer>, maxAnnouncedBuffers> inbound;
    std::vector<std::deque<coremedia::SampleBufferRef>> abandoned;
    {
        std::lock_guard lock(link->mutex);
        if (!link->alive) return;
        link->alive = false;
        for (auto& [id, p] : link->pending) {
            if (p.done) continue;
            p.done = true;
            if (link->farewell && why != status::timeout) {
                p.status = link->farewell->status;
                p.text = link->farewell->text;
            } else {
                p.status = why;
                p.text = why == status::timeout ? "the camera extension did not answer in time"
                                                : "the connection to the camera extension is gone";
            }
        }
        for (auto& [stream, q] : link->queues) abandoned.push_back(q->abandon());
        leases = link->outbound.releaseAll();
        inbound.swap(link->inbound);
    }
    link->changed.notify_all();
    link->channel->shutdown();
    link->signal();
}

void BusClient::joinReader() {
    if (!reader_.joinable()) return;
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
}

Status BusClient::connect() {
    std::lock_guard lock(requestMutex_);
    if (isConnected()) return status::ok;
    lastAttempt_ = clock_->now();
    return connectLocked();
}

void BusClient::disconnect() {
    std::lock_guard lock(requestMutex_);
    std::shared_ptr<Link> link;
    {
        std::lock_guard stateLock(mutex_);
        link = link_;
    }
    dropLink(link, status::stopped);
    joinReader();
}

bool BusClient::isConnected() const {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = link_;
    }
    if (!link) return false;
    std::lock_guard lock(link->mutex);
    return link->alive;
}

std::uint64_t BusClient::generation() const {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = link_;
    }
    if (!link) return 0;
    std::lock_guard lock(link->mutex);
    return link->alive ? link->generation : 0;
}

Status BusClient::ensureConnected() {
    if (isConnected()) return status::ok;
    auto now = clock_->now();
    if (lastAttempt_ && now - *lastAttempt_ < options_.reconnectInterval) return status::stopped;
    lastAttempt_ = now;
    return connectLocked();
}

Status BusClient::connectLocked() {
    joinReader();
    auto path = options_.socketPath ? *options_.socketPath : bus::busSocketPath();
    auto connected = bus::connectToBus(path);
    if (auto* error = std::get_if<int>(&connected)) {
        std::lock_guard lock(mutex_);
        lastErrorText_ = fmt::format("cannot reach the camera extension at {}: {}", path.native(), std::strerror(*error));
        return status::stopped;
    }
    auto link = std::make_shared<Link>();
    link->channel = std::make_unique<bus::PacketChannel>(std::move(std::get<UniqueFd>(connected)));
    link->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    std::uint32_t id = nextRequestId_++;
    link->pending[id] = {};
    {
        std::lock_guard lock(mutex_);
        link_ = link;
    }
    reader_ = std::thread([this, link] { readLoop(link); });
    protocol::Hello hello;
    hello.role = options_.role;
    hello.name = options_.name;
    // A server that refuses us closes right after its ERROR; a failed send still waits
    // for the reader to bring that ERROR (or the end of the connection).
    link->send(protocol::encode(id, hello));
    std::unique_lock lock(link->mutex);
    bool answered = link->changed.wait_for(lock, options_.deadline, [&] { return link->pending[id].done; });
    auto answer = std::move(link->pending[id]);
    link->pending.erase(id);
    if (answered && answer.status == status::ok && answer.hello) {
        link->generation = answer.hello->generation;
        return status::ok;
    }
    lock.unlock();
    Status why = answered ? (answer.status == status::ok ? status::protocolError : answer.status) : status::timeout;
    {
        std::lock_guard stateLock(mutex_);
        lastErrorText_ = answered ? answer.text : "the camera extension did not answer in time";
    }
    busLog().error("camera bus connection refused: {} {}", statusName(why), answered ? answer.text : "");
    dropLink(link, why);
    return why;
}

Status BusClient::request(const protocol::Message& message, protocol::Reply& reply) {
    std::lock_guard requestLock(requestMutex_);
    if (auto s = ensureConnected(); s != status::ok) return s;
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = link_;
    }
    std::uint32_t id = nextRequestId_++;
    if (nextRequestId_ == 0) nextRequestId_ = 1;
    {
        std::lock_guard lock(link->mutex);
        if (!link->alive) return status::stopped;
        link->pending[id] = {};
    }
    // When the send fails the reader soon sees the connection end and answers for it.
    link->send(protocol::encode(id, message));
    std::unique_lock lock(link->mutex);
    bool answered = link->changed.wait_for(lock, options_.deadline, [&] { return link->pending[id].done; });
    auto answer = std::move(link->pending[id]);
    link->pending.erase(id);
    lock.unlock();
    if (!answered) {
        busLog().error("camera bus request {} got no answer in time; dropping the connection",
                       protocol::messageTypeName(protocol::messageType(message)));
        dropLink(link, status::timeout);
        answer.status = status::timeout;
        answer.text = "the camera extension did not answer in time";
    }
    {
        std::lock_guard stateLock(mutex_);
        lastErrorText_ = answer.status == status::ok ? std::string() : answer.text;
    }
    reply = protocol::Reply{answer.status, std::move(answer.text), std::move(answer.data)};
    return reply.status;
}

std::string BusClient::lastErrorText() const {
    std::lock_guard lock(mutex_);
    return lastErrorText_;
}

Status BusClient::getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t& size) {
    protocol::Reply reply;
    if (auto s = request(protocol::GetSize{{object, address}}, reply); s != status::ok) return s;
    auto value = wire::decodeU32(reply.data);
    if (!value) return status::protocolError;
    size = *value;
    return status::ok;
}

Status BusClient::getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t size,
                                  std::uint32_t& used, void* data) {
    protocol::Reply reply;
    if (auto s = request(protocol::GetProp{{object, address}, size}, reply); s != status::ok) return s;
    if (reply.data.size() > size) return status::badSize;
    if (!reply.data.empty()) std::memcpy(data, reply.data.data(), reply.data.size());
    used = static_cast<std::uint32_t>(reply.data.size());
    return status::ok;
}

Status BusClient::getProperty(ObjectID object, const PropertyAddress& address, Bytes& out) {
    protocol::Reply reply;
    if (auto s = request(protocol::GetProp{{object, address}, std::uint32_t(protocol::maxPacketSize)}, reply);
        s != status::ok)
        return s;
    out = std::move(reply.data);
    return status::ok;
}

Status BusClient::getPropertyString(ObjectID object, const PropertyAddress& address, std::string& out) {
    Bytes bytes;
    if (auto s = getProperty(object, address, bytes); s != status::ok) return s;
    auto text = wire::decodeString(bytes);
    if (!text) return status::protocolError;
    out = std::move(*text);
    return status::ok;
}

Status BusClient::setPropertyData(ObjectID object, const PropertyAddress& address, ByteView data) {
    protocol::Reply reply;
    return request(protocol::SetProp{{object, address}, Bytes(data.begin(), data.end())}, reply);
}

Status BusClient::streamCopyBufferQueue(ObjectID stream, QueueAlteredProc proc, void* refCon,
                                        std::shared_ptr<coremedia::SimpleQueue>& out) {
    auto existing = [&]() -> std::shared_ptr<Queue> {
        std::shared_ptr<Link> link;
        {
            std::lock_guard lock(mutex_);
            link = link_;
        }
        if (!link) return nullptr;
        std::lock_guard lock(link->mutex);
        if (!link->alive) return nullptr;
        auto it = link->queues.find(stream);
        return it == link->queues.end() ? nullptr : it->second;
    };
    if (auto q = existing()) {
        out = q;
        return status::ok;
    }
    protocol::Reply reply;
    if (auto s = request(protocol::CopyQueue{stream}, reply); s != status::ok) return s;
    auto fields = wire::decodeU32Array(reply.data);
    if (!fields || fields->size() != 2) return status::protocolError;
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = link_;
    }
    auto queue = std::make_shared<Queue>(link, (*fields)[0], stream, static_cast<std::int32_t>((*fields)[1]), proc, refCon);
    {
        std::lock_guard lock(link->mutex);
        if (!link->alive) return status::stopped;
        auto [it, added] = link->queues.emplace(stream, queue);
        out = it->second;
    }
    return status::ok;
}

Status BusClient::deviceStartStream(ObjectID device, ObjectID stream) {
    protocol::Reply reply;
    return request(protocol::Start{device, stream}, reply);
}

Status BusClient::deviceStopStream(ObjectID device, ObjectID stream) {
    protocol::Reply reply;
    return request(protocol::Stop{device, stream}, reply);
}

void BusClient::setSampleHandler(std::function<void(const ReceivedSample&)> handler) {
    std::lock_guard lock(mutex_);
    sampleHandler_ = std::move(handler);
}

void BusClient::setScheduledOutputHandler(std::function<void(ObjectID, const ScheduledOutput&)> handler) {
    std::lock_guard lock(mutex_);
    scheduledOutputHandler_ = std::move(handler);
}

void BusClient::setPropertiesChangedHandler(
    std::function<void(ObjectID, const std::vector<protocol::PropertyValue>&)> handler) {
    std::lock_guard lock(mutex_);
    propertiesHandler_ = std::move(handler);
}

// ---- bus thread ----------------------------------------------------------------------------

void BusClient::readLoop(std::shared_ptr<Link> link) {
    bus::ReceivedPacket received;
    for (;;) {
        {
            std::lock_guard lock(link->mutex);
            if (!link->alive) return;
        }
        pollfd fds[2] = {{link->channel->fd(), short(POLLIN | (link->channel->hasBacklog() ? POLLOUT : 0)), 0},
                         {link->wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            dropLink(link, status::stopped);
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(link->wake.get(), &count, sizeof count);
        }
        if ((fds[0].revents & POLLOUT) && !link->channel->flush()) {
            dropLink(link, status::stopped);
            return;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            for (int budget = 64; budget > 0; --budget) {
                auto got = bus::receivePacket(link->channel->fd(), received);
                if (got == bus::ReceiveStatus::wouldBlock) break;
                if (got == bus::ReceiveStatus::closed) {
                    dropLink(link, status::stopped);
                    return;
                }
                handlePacket(link, received);
            }
        }
    }
}

void BusClient::handlePacket(const std::shared_ptr<Link>& link, bus::ReceivedPacket& received) {
    auto decoded = protocol::decode(received.bytes, received.info);
    if (auto* failure = std::get_if<protocol::DecodeFailure>(&decoded)) {
        if (!failure->fatal) return;  // a newer server's message we do not know
        busLog().error("camera bus: malformed packet from the extension: {}", failure->text);
        dropLink(link, status::protocolError);
        return;
    }
    auto& packet = std::get<protocol::Packet>(decoded);
    auto complete = [&](std::uint32_t id, auto fill) {
        {
            std::lock_guard lock(link->mutex);
            auto it = link->pending.find(id);
            if (it == link->pending.end() || it->second.done) return;
            fill(it->second);
            it->second.done = true;
        }
        link->changed.notify_all();
    };
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, protocol::HelloOk>) {
                complete(packet.requestId, [&](Link::Pending& p) { p.hello = m; });
            } else if constexpr (std::is_same_v<T, protocol::Reply>) {
                complete(packet.requestId, [&](Link::Pending& p) {
                    p.status = m.status;
                    p.text = std::move(m.text);
                    p.data = std::move(m.data);
                });
            } else if constexpr (std::is_same_v<T, protocol::ErrorMessage>) {
                auto fill = [&](Link::Pending& p) {
                    p.status = m.status;
                    p.text = m.text;
                };
                bool matched;
                {
                    std::lock_guard lock(link->mutex);
                    matched = link->pending.count(m.requestId) > 0;
                }
                if (m.requestId != 0) {
                    if (matched) complete(m.requestId, fill);
                } else {
                    // About the connection as a whole: every waiting request has its answer,
                    // and so will any request still on its way.
                    std::vector<std::uint32_t> ids;
                    {
                        std::lock_guard lock(link->mutex);
                        link->farewell = m;
                        for (auto& [id, p] : link->pending) ids.push_back(id);
                    }
                    for (auto id : ids) complete(id, fill);
                    busLog().error("camera bus: the extension reports {}: {}", statusName(m.status), m.text);
                }
            } else if constexpr (std::is_same_v<T, protocol::BufAnnounce>) {
                auto checked = validateBufferDescriptor(m.layout, std::move(received.fds.front()));
                if (auto* why = std::get_if<std::string>(&checked)) {
                    busLog().error("camera bus: refused buffer {} from the extension: {}", m.index, *why);
                    return;
                }
                std::lock_guard lock(link->mutex);
                if (m.index < maxAnnouncedBuffers && !link->inbound[m.index])
                    link->inbound[m.index] = std::move(std::get<std::shared_ptr<corevideo::PixelBuffer>>(checked));
            } else if constexpr (std::is_same_v<T, protocol::BufForget>) {
                std::shared_ptr<corevideo::PixelBuffer> forgotten;
                std::lock_guard lock(link->mutex);
                if (m.index < maxAnnouncedBuffers) forgotten = std::move(link->inbound[m.index]);
            } else if constexpr (std::is_same_v<T, protocol::BufRelease>) {
                std::vector<std::shared_ptr<const void>> released;
                std::lock_guard lock(link->mutex);
                released = link->outbound.release(m.index, m.count);
            } else if constexpr (std::is_same_v<T, protocol::Dequeued> || std::is_same_v<T, protocol::EnqueueRejected>) {
                coremedia::SampleBufferRef left;
                std::shared_ptr<Queue> queue;
                {
                    std::lock_guard lock(link->mutex);
                    for (auto& [stream, q] : link->queues)
                        if (q->queueId == m.queueId) queue = q;
                    if (queue) left = queue->settle(m.sequence);
                }
                if (left && queue->proc) queue->proc(queue->stream, left.get(), queue->refCon);
            } else if constexpr (std::is_same_v<T, protocol::ScheduledOutputChanged>) {
                std::function<void(ObjectID, const ScheduledOutput&)> handler;
                {
                    std::lock_guard lock(mutex_);
                    handler = scheduledOutputHandler_;
                }
                if (handler) handler(m.stream, ScheduledOutput{m.sequence, m.hostTimeNs});
            } else if constexpr (std::is_same_v<T, protocol::Sample>) {
                handleSample(link, m);
            } else if constexpr (std::is_same_v<T, protocol::PropsChanged>) {
                std::function<void(ObjectID, const std::vector<protocol::PropertyValue>&)> handler;
                {
                    std::lock_guard lock(mutex_);
                    handler = propertiesHandler_;
                }
                if (handler) handler(m.object, m.values);
            } else {
                busLog().error("camera bus: the extension sent {}, a client's message",
                               protocol::messageTypeName(protocol::messageType(packet.message)));
                dropLink(link, status::protocolError);
            }
        },
        packet.message);
}

void BusClient::handleSample(const std::shared_ptr<Link>& link, const protocol::Sample& m) {
    std::shared_ptr<corevideo::PixelBuffer> image;
    {
        std::lock_guard lock(link->mutex);
        if (m.index < maxAnnouncedBuffers) image = link->inbound[m.index];
    }
    std::function<void(const ReceivedSample&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = sampleHandler_;
    }
    auto release = [link, index = m.index] { link->send(protocol::encode(0, protocol::BufRelease{index, 1})); };
    coremedia::SampleBufferRef inner;
    if (image && handler)
        inner = coremedia::SampleBuffer::make(
            image, coremedia::SampleTimingInfo{m.duration, m.presentationTime, coremedia::MediaTime::invalid()});
    if (!inner) {
        release();
        return;
    }
    if (m.sequence) inner->setAttachment(keys::sequenceNumber, *m.sequence, coremedia::AttachmentMode::shouldPropagate);
    inner->setAttachment(keys::discontinuityFlags, std::uint64_t(m.discontinuity), coremedia::AttachmentMode::shouldPropagate);
    std::weak_ptr<Link> weak = link;
    // The last reference releases the frame to the extension.
    coremedia::SampleBufferRef sample(inner.get(), [inner, weak, index = m.index](coremedia::SampleBuffer*) mutable {
        inner.reset();
        if (auto l = weak.lock()) l->send(protocol::encode(0, protocol::BufRelease{index, 1}));
    });
    handler(ReceivedSample{m.stream, std::move(sample), m.discontinuity, m.hostTimeNs, m.sequence});
}

}  // namespace orvane::platform::cmio::dal
