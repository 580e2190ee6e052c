/*
 * Serves camera devices and streams to socket clients and in-process clients. One I/O thread owns
 * the epoll loop and connections_; it decodes packets, handles buffers and enqueues itself, and
 * passes HELLO and the other requests to the serial client queue, where the provider's sources are
 * called. Other threads reach the I/O thread through the inbox, whose eventfd wakes the loop.
 * mutex_ guards the peers, the streams and what is outstanding for each client, and is released
 * before completions, handlers or sources run, since these may call back in. Devices and streams
 * are added before start(); stop() ends the thread, then the clients, for good.
 */
#include "platform/cmio/framework.hpp"
#include "platform/cmio/buffer_descriptor.hpp"

#include <fmt/format.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane::platform::cmio::detail {

namespace {

using corevideo::UniqueFd;
namespace keys = coremedia::keys;

// Epoll user data holds one of these two keys or a connection id. run() tests the keys first, so a
// connection numbered 0 or 1 would have its events taken for the listening socket or the inbox.
constexpr std::uint64_t listenKey = 0;
constexpr std::uint64_t inboxKey = 1;

// Draws again until the value is nonzero. The result is fixed for the life of the object and goes
// to each accepted socket client in HelloOk.
std::uint64_t randomGeneration() {
    std::uint64_t g = 0;
    while (g == 0) fillRandom(&g, sizeof g);
    return g;
}

Error stoppedError(std::string text) { return Error{status::stopped, std::move(text)}; }

// A request id of 0 is used for errors that answer no particular request, such as a refusal made
// before any packet was read.
Bytes errorPacket(std::uint32_t requestId, Status code, std::string text) {
    return protocol::encode(0, protocol::ErrorMessage{requestId, code, std::move(text)});
}

// A list of what clients may send. A type missing here falls to the default, and handlePacket()
// then closes the connection, so a new client message must be added here as well as in the
// dispatch.
bool isClientToServer(protocol::MessageType type) {
    using T = protocol::MessageType;
    switch (type) {
    case T::hello:
    case T::getSize:
    case T::getProp:
    case T::setProp:
    case T::copyQueue:
    case T::start:
    case T::stop:
    case T::bufAnnounce:
    case T::bufForget:
    case T::bufRelease:
    case T::enqueue: return true;
    default: return false;
    }
}

}  // namespace

// ---- inbox -------------------------------------------------------------------------------

void Framework::Inbox::signal() {
    // An eventfd adds each written value to its counter, so several signals before a read make one
    // wake-up. The result can be ignored: a nonblocking write that fails on a full counter leaves
    // the descriptor readable anyway.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
}

// Hands a task to the I/O thread. Tasks posted before start() wait in the list with the eventfd
// already readable; once stop() has closed the inbox they are discarded without being run.
void Framework::Inbox::post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (!open) return;
    tasks.push_back(std::move(task));
    signal();
}

// Called when the last reference to an enqueued sample goes away, on whatever thread that happens.
// It takes just the inbox mutex and records a pair; drainInbox() later turns the pairs into
// messages.
void Framework::Inbox::release(std::uint64_t connection, std::uint32_t index) {
    std::lock_guard lock(mutex);
    if (!open) return;
    releases.emplace_back(connection, index);
    signal();
}

// ---- set-up -------------------------------------------------------------------------------

Framework::Framework(std::weak_ptr<ProviderSource> source, std::shared_ptr<dispatch::SerialQueue> clientQueue)
    : source_(std::move(source)),
      clientQueue_(clientQueue ? std::move(clientQueue) : std::make_shared<dispatch::SerialQueue>("orvane.cmio.client")),
      generation_(randomGeneration()),
      inbox_(std::make_shared<Inbox>()) {
    // A failure here is not reported at once: start() tests the descriptor and throws if it is
    // missing.
    inbox_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

Framework::~Framework() { stop(); }

// Object ids are random and unique across devices and streams alike, so readProperty() can find an
// object by its id alone. Values 0 and 1 are never given out; addDevice() reads 0 as "not added
// yet". The caller holds mutex_, which guards usedIDs_.
ObjectID Framework::newObjectID() {
    for (;;) {
        ObjectID id = 0;
        fillRandom(&id, sizeof id);
        if (id >= 2 && usedIDs_.insert(id).second) return id;
    }
}

std::optional<Error> Framework::addDevice(const std::shared_ptr<ExtensionDevice>& device) {
    if (!device) return Error{status::refused, "no device"};
    std::lock_guard lock(mutex_);
    if (started_) return Error{status::refused, "devices cannot be added after the service started"};
    // Locks are taken in the order framework, device, stream, here and in addStream(). Taking them
    // in another order elsewhere could deadlock against these two.
    std::lock_guard deviceLock(device->mutex_);
    // A nonzero id is the mark of an added device, which keeps one device from being registered
    // twice.
    if (device->objectID_ != 0) return Error{status::refused, "the device is already added"};
    device->objectID_ = newObjectID();
    device->framework_ = weak_from_this();
    devicesById_[device->objectID_] = device;
    // Streams that were put on the device before it was added get their ids and back-references
    // now. Later ones go through addStream().
    for (const auto& stream : device->streams_) {
        std::lock_guard streamLock(stream->mutex_);
        stream->objectID_ = newObjectID();
        stream->framework_ = weak_from_this();
        streams_[stream->objectID_] = StreamState{stream, device->objectID_, {}, {}};
    }
    devices_.push_back(device);
    return std::nullopt;
}

std::optional<Error> Framework::addStream(ExtensionDevice& device, const std::shared_ptr<ExtensionStream>& stream) {
    std::lock_guard lock(mutex_);
    if (started_) return Error{status::refused, "streams cannot be added after the service started"};
    std::lock_guard deviceLock(device.mutex_);
    std::lock_guard streamLock(stream->mutex_);
    // The link to a device doubles as the ownership mark: a stream whose device is still alive
    // cannot be added to a second one.
    if (!stream->device_.expired()) return Error{status::refused, "the stream is already on a device"};
    stream->objectID_ = newObjectID();
    stream->framework_ = weak_from_this();
    stream->device_ = device.weak_from_this();
    // The state starts with no starters and no parked consumes. It also holds a strong reference,
    // so the stream lives at least as long as its entry.
    streams_[stream->objectID_] = StreamState{stream, device.objectID_, {}, {}};
    device.streams_.push_back(stream);
    return std::nullopt;
}

std::vector<std::shared_ptr<ExtensionDevice>> Framework::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::filesystem::path Framework::socketPath() const {
    std::lock_guard lock(mutex_);
    return listen_.path;
}

// Works once per object: a started or stopped framework cannot be started again. A throw further
// down leaves started_ false, so a failed start can be tried again.
void Framework::start(const ServiceOptions& options) {
    std::lock_guard lock(mutex_);
    if (started_ || stopped_) throw ServiceError("the camera bus service was already started");
    // Without an explicit uid, just peers running as this process's effective user are let in;
    // acceptAll() compares against this value.
    allowedUid_ = options.allowedUid.value_or(::geteuid());
    try {
        // An explicit path wins, then a socket handed over by activation, then the default bus
        // path.
        if (options.socketPath) {
            listen_ = bus::bindListenSocket(*options.socketPath);
        } else if (auto activated = bus::adoptActivatedSocket()) {
            listen_ = std::move(*activated);
        } else {
            listen_ = bus::bindListenSocket(bus::busSocketPath());
        }
    } catch (const bus::BusError& e) {
        throw ServiceError(e.what());
    }
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    // This also catches an eventfd that could not be made in the constructor. Without it the loop
    // could not be woken for tasks or for stop().
    if (!epoll_ || !inbox_->wake) throw ServiceError("cannot set up the camera bus event loop");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = listenKey;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_.fd.get(), &ev);
    ev.data.u64 = inboxKey;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, inbox_->wake.get(), &ev);
    // Set under mutex_ and before the thread exists. From here on addDevice() and addStream()
    // refuse, so the set of objects stays fixed while clients are served.
    started_ = true;
    io_ = std::thread([this] { run(); });
    log_.info("camera bus serving on {}", listen_.path.native());
}

// Shuts down in a fixed order: refuse new work, end the I/O thread, close the connections, then
// let the client queue stop streams and disconnect clients. A second call returns at once and does
// not wait for the first to finish.
void Framework::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    {
        // Closing the inbox makes run() return at its next check, and the signal gets it out of
        // epoll_wait(), which may have no timeout. Tasks and releases still waiting are discarded.
        std::lock_guard lock(inbox_->mutex);
        inbox_->open = false;
        inbox_->tasks.clear();
        inbox_->releases.clear();
        inbox_->signal();
    }
    if (io_.joinable()) {
        // A thread cannot join itself, so a stop() that runs on the I/O thread detaches it
        // instead.
        if (io_.get_id() == std::this_thread::get_id()) io_.detach();
        else io_.join();
    }
    // Every connection ends; what the clients had started is stopped, as when they leave.
    std::vector<std::shared_ptr<Connection>> closing;
    // connections_ has no lock of its own. It can be walked here because the I/O thread has ended,
    // or is the very thread running this.
    for (auto& [id, c] : connections_) closing.push_back(c);
    connections_.clear();
    std::vector<std::shared_ptr<Peer>> peers;
    std::vector<std::shared_ptr<const void>> graveyard;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : closing) {
            c->closed = true;
            // Leases and queued samples are moved out and destroyed after the lock is gone,
            // because dropping the last reference runs deleters that may take locks of their own.
            for (auto& l : c->outbound.releaseAll()) graveyard.push_back(std::move(l));
            for (auto& [sid, q] : c->queues)
                for (auto& e : q.fifo) graveyard.push_back(std::move(e.buffer));
            c->queues.clear();
            c->channel->shutdown();
        }
        // Taken from peers_ and not from connections_: it also holds in-process clients, and
        // connections already closed whose forgetPeer() job was still queued when stopped_ was set
        // and will therefore not run.
        for (auto& [id, p] : peers_) peers.push_back(p);
        // An activated socket's path is left in place, since this process did not create it. A
        // path bound here is unlinked before listen_.lock is given up.
        if (listen_.fd && !listen_.activated && !listen_.path.empty()) ::unlink(listen_.path.c_str());
        listen_.fd.reset();
        listen_.lock.reset();
    }
    graveyard.clear();
    auto forgetAll = [&] {
        for (auto& p : peers) forgetPeer(p);
    };
    // Jobs queued earlier come first and see stopped_, so they do nothing. Running the clean-up on
    // the same queue keeps source calls serialized to the end, and sync() keeps the captured
    // references valid until it is done.
    clientQueue_->sync(forgetAll);
}

// Runs a job on the serial queue where sources are called. Jobs must not assume their client still
// exists: they carry an id or a shared reference and check the state again when they run.
void Framework::postClient(std::function<void(Framework&)> job) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Posted under the lock so that stop(), which drains the queue after setting
    // stopped_, never leaves a job behind that could outlive it.
    clientQueue_->post([weak = weak_from_this(), job = std::move(job)] {
        // The weak reference keeps a queued job from prolonging the framework's life; the strong
        // one taken here holds it until the job returns.
        if (auto self = weak.lock()) {
            {
                // The lock covers the flag alone. Jobs take mutex_ themselves, so holding it
                // across the call would deadlock.
                std::lock_guard lock(self->mutex_);
                if (self->stopped_) return;
            }
            job(*self);
        }
    });
}

// Callers gather failures under mutex_ with failParkedLocked() and run them here after letting go
// of it, because a completion may well call consume() again. An empty completion is skipped.
void Framework::runFailures(Failures& failures) {
    for (auto& [completion, error] : failures)
        if (completion) completion(nullptr, 0, 0, false, error);
    failures.clear();
}

// ---- sending -------------------------------------------------------------------------------

bool Framework::send(Connection& c, Bytes packet, bool droppable, int fd) {
    // Returns true when the packet was sent or queued, false when it was lost. Callers depend on
    // this to decide whether a sample is leased or counted as dropped.
    if (c.closed) return false;
    // The follow-up tasks capture the id and not the connection. If the connection is gone when
    // they run, armWrite() and closeConnection() find nothing and return.
    auto id = c.id;
    switch (c.channel->send(std::move(packet), fd, droppable)) {
    case bus::PacketChannel::SendResult::sent: return true;
    // The rest goes out when the socket becomes writable. Arming EPOLLOUT is posted because it
    // touches connections_, which belongs to the I/O thread, while send() is called from several
    // threads.
    case bus::PacketChannel::SendResult::queued: postIo([this, id] { armWrite(id, true); }); return true;
    case bus::PacketChannel::SendResult::full:
        // A droppable message that does not fit is just lost. Losing any other would leave the
        // client with a wrong view, for example of the buffer table, so the client is closed. The
        // close is posted because the caller may hold mutex_, which closeConnection() locks.
        if (!droppable) postIo([this, id] { closeConnection(id, "the client does not read its messages"); });
        return false;
    case bus::PacketChannel::SendResult::broken:
        postIo([this, id] { closeConnection(id, "the connection broke"); });
        return false;
    }
    return false;
}

// Needs mutex_ held. The result is null for an unknown id and also for an in-process client, which
// has no socket connection.
std::shared_ptr<Framework::Connection> Framework::connectionLocked(std::uint64_t id) const {
    auto it = peers_.find(id);
    if (it == peers_.end()) return nullptr;
    return std::dynamic_pointer_cast<Connection>(it->second);
}

Framework::StreamState* Framework::streamLocked(ObjectID id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

// Moves parked consumes out of the stream into a list for runFailures(), without calling them,
// since mutex_ is held. With entries of clients 3, 4, 3 and onlyClient 3, two are moved and that
// of client 4 stays; without onlyClient all three go.
void Framework::failParkedLocked(StreamState& s, std::optional<std::uint64_t> onlyClient, const Error& error,
                                 Failures& out) {
    for (auto it = s.parked.begin(); it != s.parked.end();) {
        if (!onlyClient || it->clientId == *onlyClient) {
            out.emplace_back(std::move(it->completion), error);
            it = s.parked.erase(it);
        } else {
            ++it;
        }
    }
}

// Makes sure the client knows the image's buffer and returns the index to name it by. An empty
// result means there was no place for it or a message could not be sent, and the sample must then
// be skipped for this client.
std::optional<std::uint32_t> Framework::announceLocked(Connection& c, const coremedia::SampleBufferRef& buffer) {
    const auto& image = buffer->imageBuffer();
    auto placement = c.outbound.place(*image);
    if (!placement) return std::nullopt;
    // The forgets go first: an index may be reused for the new buffer, and a client still holding
    // the old one under it would see it announced twice. Both messages are sent as not droppable.
    for (auto index : placement->forget)
        if (!send(c, protocol::encode(0, protocol::BufForget{index}))) return std::nullopt;
    if (placement->announce &&
        !send(c, protocol::encode(0, protocol::BufAnnounce{placement->index, image->layout()}), false, image->fd()))
        return std::nullopt;
    return placement->index;
}

// ---- stream operations -------------------------------------------------------------------

void Framework::sendSample(const ExtensionStream& stream, const coremedia::SampleBufferRef& buffer,
                           std::uint32_t discontinuity, std::uint64_t hostNs) {
    // A sample without an image has no buffer to announce, so it is ignored for in-process clients
    // too.
    if (!buffer || !buffer->imageBuffer()) return;
    // In-process handlers are copied under the lock and called after it, so a handler may call
    // back into the framework.
    std::vector<decltype(LocalClient::Handlers::sample)> locals;
    std::shared_ptr<ExtensionStream> streamRef;
    {
        std::lock_guard lock(mutex_);
        auto* s = streamLocked(stream.objectID());
        if (!s || stopped_) return;
        streamRef = s->stream;
        protocol::Sample message;
        message.stream = stream.objectID();
        message.discontinuity = discontinuity;
        message.hostTimeNs = hostNs;
        message.presentationTime = buffer->presentationTimeStamp();
        message.duration = buffer->duration();
        message.sequence = buffer->attachmentValue<std::uint64_t>(keys::sequenceNumber);
        // Just the clients that started this stream get its samples. Each is handled on its own,
        // so one slow reader loses frames without holding up the rest.
        for (auto id : s->starters) {
            auto it = peers_.find(id);
            if (it == peers_.end() || it->second->closed) continue;
            if (auto* local = dynamic_cast<LocalPeer*>(it->second.get())) {
                if (local->handlers.sample) locals.push_back(local->handlers.sample);
                continue;
            }
            auto& c = static_cast<Connection&>(*it->second);
            if (!c.accepted) continue;
            // Each delivered sample leases its buffer until the client sends BufRelease. A client
            // with maxUnreleasedSamples outstanding gets no more until it gives some back, which
            // bounds the memory it can pin.
            if (c.outbound.leaseCount() >= maxUnreleasedSamples) {
                ++c.droppedSamples;
                continue;
            }
            auto index = announceLocked(c, buffer);
            if (!index) {
                ++c.droppedSamples;
                continue;
            }
            message.index = *index;
            if (send(c, protocol::encode(0, message), true)) {
                // The lease is taken after the send, because a lost sample would never be released
                // by the client. An early BufRelease cannot overtake this line: handleRelease()
                // needs mutex_, which is still held.
                c.outbound.addLease(*index, buffer);
            } else {
                ++c.droppedSamples;
            }
        }
    }
    for (auto& deliver : locals) deliver(streamRef, buffer, discontinuity, hostNs);
}

void Framework::consume(const ExtensionStream& stream, const ExtensionClient& client,
                        ExtensionStream::ConsumeCompletion completion) {
    ObjectID sid = stream.objectID();
    // Done on the I/O thread, where handleEnqueue() also runs, so taking from the queue and adding
    // to it never interleave. The completion is called later on that thread, not from within
    // consume().
    postIo([this, sid, client, completion = std::move(completion)]() mutable {
        std::optional<Error> error;
        Entry entry;
        bool hasMore = false;
        {
            std::lock_guard lock(mutex_);
            auto* s = streamLocked(sid);
            auto c = client ? connectionLocked(client->id) : nullptr;
            // The checks run from the client to the stream to the queue, and the first that fails
            // names the error passed to the completion.
            if (!s || !c || c->closed) {
                error = stoppedError("the client is gone");
            } else if (s->starters.empty()) {
                error = stoppedError("the stream is not started");
            } else if (auto q = c->queues.find(sid); q == c->queues.end()) {
                error = stoppedError("the client has no queue on this stream");
            } else if (q->second.fifo.empty()) {
                // Nothing is queued, so the request waits. The client's next enqueue completes it,
                // or it is failed when the client stops or leaves, or when the stream's last
                // starter stops.
                s->parked.push_back(Parked{client->id, std::move(completion)});
                return;
            } else {
                entry = std::move(q->second.fifo.front());
                q->second.fifo.pop_front();
                // Read after the pop: with three samples queued the completion hears true, with
                // one it hears false.
                hasMore = !q->second.fifo.empty();
                send(*c, protocol::encode(0, protocol::Dequeued{q->second.queueId, entry.sequence}));
            }
        }
        // Called without the lock, so the completion can ask for the next sample right away.
        if (error) completion(nullptr, 0, 0, false, error);
        else completion(std::move(entry.buffer), entry.sequence, entry.discontinuity, hasMore, std::nullopt);
    });
}

void Framework::scheduledOutput(const ExtensionStream& stream, const ScheduledOutput& output) {
    std::lock_guard lock(mutex_);
    auto* s = streamLocked(stream.objectID());
    if (!s || stopped_) return;
    auto packet = protocol::encode(0, protocol::ScheduledOutputChanged{stream.objectID(), output.sequenceNumber,
                                                                        output.hostTimeInNanoseconds});
    // Goes to socket clients that started the stream; connectionLocked() gives null for in-process
    // ones. It is droppable, so a client with a full backlog misses the notice and is not
    // disconnected.
    for (auto id : s->starters) {
        auto c = connectionLocked(id);
        if (c && c->accepted) send(*c, packet, true);
    }
}

void Framework::propertiesChanged(const ExtensionStream& stream, const StreamProperties& properties) {
    protocol::PropsChanged message;
    message.object = stream.objectID();
    if (properties.activeFormatIndex)
        message.values.push_back({selector::activeFormatIndex, wire::encodeI32(*properties.activeFormatIndex)});
    if (properties.frameDuration)
        message.values.push_back({selector::frameDuration, wire::encodeTime(*properties.frameDuration)});
    // With neither field set nobody is told, in-process clients included.
    if (message.values.empty()) return;
    auto packet = protocol::encode(0, message);
    std::vector<decltype(LocalClient::Handlers::propertiesChanged)> locals;
    std::shared_ptr<ExtensionStream> streamRef;
    {
        std::lock_guard lock(mutex_);
        auto* s = streamLocked(stream.objectID());
        if (!s || stopped_) return;
        streamRef = s->stream;
        // Unlike samples, property changes go to every accepted client, whether or not it started
        // the stream.
        for (auto& [id, peer] : peers_) {
            if (peer->closed || !peer->accepted) continue;
            if (auto* local = dynamic_cast<LocalPeer*>(peer.get())) {
                if (local->handlers.propertiesChanged) locals.push_back(local->handlers.propertiesChanged);
            } else {
                send(static_cast<Connection&>(*peer), packet, true);
            }
        }
    }
    for (auto& tell : locals) tell(streamRef, properties);
}

// ---- I/O thread --------------------------------------------------------------------------

void Framework::run() {
    epoll_event events[64];
    for (;;) {
        {
            // Tested before each wait. stop() clears the flag and then signals, so a stop that
            // comes just after this check still wakes the wait below.
            std::lock_guard lock(inbox_->mutex);
            if (!inbox_->open) return;
        }
        // Clients overdue with their HELLO are closed before each wait, and the time left for the
        // next one becomes the timeout.
        int n = ::epoll_wait(epoll_.get(), events, 64, evictSilentPeers());
        if (n < 0) {
            if (errno == EINTR) continue;
            log_.error("camera bus event loop failed: {}", std::strerror(errno));
            return;
        }
        for (int i = 0; i < n; ++i) {
            auto key = events[i].data.u64;
            if (key == listenKey) {
                acceptAll();
                continue;
            }
            if (key == inboxKey) {
                drainInbox();
                continue;
            }
            // An event earlier in the same batch may have closed this connection, so an id that is
            // no longer known is skipped.
            auto it = connections_.find(key);
            if (it == connections_.end()) continue;
            // A copy of the pointer, because closeConnection() erases the map entry while the
            // connection is still in use here.
            auto c = it->second;
            if (events[i].events & EPOLLOUT) {
                if (!c->channel->flush()) {
                    closeConnection(key, "the connection broke");
                    continue;
                }
                // Epoll is level-triggered here: with nothing left to write, an armed EPOLLOUT
                // would wake the loop without pause.
                if (!c->channel->hasBacklog()) armWrite(key, false);
            }
            // Hang-ups and errors are read as well, so packets that came before the end are
            // handled first and the close is then seen by receivePacket().
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) readFrom(c);
        }
    }
}

void Framework::acceptAll() {
    // Accepts until the queue is empty. An interrupted call or a client that gave up while waiting
    // is no reason to leave the loop.
    for (;;) {
        int fd = ::accept4(listen_.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) log_.error("camera bus accept failed: {}", std::strerror(errno));
            return;
        }
        UniqueFd socket(fd);
        auto credentials = bus::peerCredentials(fd);
        // The uid comes from the socket's credentials, not from anything the client says. An
        // unknown uid is refused like a wrong one, before any of the peer's packets are read.
        if (!credentials || credentials->uid != allowedUid_) {
            auto uid = credentials ? std::to_string(credentials->uid) : std::string("unknown");
            bus::PacketChannel(std::move(socket))
                .send(errorPacket(0, status::permission,
                                  fmt::format("peer uid {} is not the camera's user {}", uid, allowedUid_)));
            log_.error("refused a camera bus peer of uid {}", uid);
            continue;
        }
        // When full, the client that has been silent longest is closed to make room. One that has
        // sent HELLO is not a candidate, so established clients keep their slots.
        if (connections_.size() >= maxConnections) {
            // The slots belong to clients that said HELLO: the longest silent peer makes room.
            std::shared_ptr<Connection> silent;
            for (auto& [id, other] : connections_)
                if (!other->helloSeen && (!silent || other->acceptedAt < silent->acceptedAt)) silent = other;
            if (silent) closeSilent(silent->id, "its slot went to a newer client");
        }
        // Tested again because the search may have found nobody: if all maxConnections clients
        // have said HELLO, the newcomer is told status::full and closed.
        if (connections_.size() >= maxConnections) {
            bus::PacketChannel(std::move(socket)).send(errorPacket(0, status::full, "too many camera bus clients"));
            log_.error("refused a camera bus peer: {} clients already", maxConnections);
            continue;
        }
        auto c = std::make_shared<Connection>();
        c->credentials = *credentials;
        c->acceptedAt = std::chrono::steady_clock::now();
        c->channel = std::make_unique<bus::PacketChannel>(std::move(socket), maxPendingMessages);
        {
            std::lock_guard lock(mutex_);
            // In-process clients draw from the same counter, so an id names one client in peers_
            // whatever its type.
            c->id = nextPeerId_++;
            peers_[c->id] = c;
        }
        connections_[c->id] = c;
        epoll_event ev{};
        // EPOLLOUT is left out until send() reports a backlog.
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = c->id;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->channel->fd(), &ev);
    }
}

// Tells the client why before closing it. The error is sent first because closeConnection() marks
// the connection closed, after which send() refuses.
void Framework::closeSilent(std::uint64_t id, const std::string& reason) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    const std::string text = fmt::format("no HELLO within {} ms: {}", helloDeadline.count(), reason);
    {
        std::lock_guard lock(mutex_);
        send(*it->second, errorPacket(0, status::timeout, text));
    }
    closeConnection(id, text);
}

// Returns the timeout for epoll_wait() in milliseconds: -1, no limit, when no client is silent. If
// the next deadline is 1.2 ms away it returns 2; rounding down to 1 would wake the loop too soon.
int Framework::evictSilentPeers() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> late;
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& [id, c] : connections_) {
        if (c->helloSeen) continue;
        const auto due = c->acceptedAt + helloDeadline;
        // Late clients are collected first and closed after the loop, since closing erases from
        // the map being walked.
        if (due <= now) late.push_back(id);
        else next = std::min(next, due);
    }
    for (auto id : late) closeSilent(id, "the deadline passed");
    if (next == std::chrono::steady_clock::time_point::max()) return -1;
    // Rounded up, so the wake-up is never early.
    return int(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

// Runs on the I/O thread. A repeated request for the same state returns early, so many queued
// sends lead to one epoll change.
void Framework::armWrite(std::uint64_t id, bool on) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second->writeArmed == on) return;
    it->second->writeArmed = on;
    epoll_event ev{};
    // EPOLL_CTL_MOD replaces the whole event mask, so the read events have to be named again.
    ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
    ev.data.u64 = id;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second->channel->fd(), &ev);
}

void Framework::drainInbox() {
    std::vector<std::function<void()>> tasks;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> releases;
    {
        // The counter is reset and the lists are emptied under one lock. Otherwise a post between
        // the two could have its signal consumed while its task stayed behind with nothing to wake
        // the loop.
        std::lock_guard lock(inbox_->mutex);
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(inbox_->wake.get(), &count, sizeof count);
        tasks.swap(inbox_->tasks);
        releases.swap(inbox_->releases);
    }
    if (!releases.empty()) {
        // Sorting puts equal pairs side by side so they can be sent as one message with a count.
        // Releases (5,2), (5,0), (5,2) become index 0 count 1 and index 2 count 2 for client 5.
        std::sort(releases.begin(), releases.end());
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < releases.size();) {
            std::size_t j = i;
            while (j < releases.size() && releases[j] == releases[i]) ++j;
            auto c = connectionLocked(releases[i].first);
            if (c && !c->closed)
                send(*c, protocol::encode(0, protocol::BufRelease{releases[i].second, static_cast<std::uint32_t>(j - i)}));
            i = j;
        }
    }
    // Run without the inbox lock, in the order posted. A task may post further ones; they land in
    // the emptied list and signal again, so they run in the next round.
    for (auto& task : tasks) task();
}

void Framework::readFrom(const std::shared_ptr<Connection>& c) {
    bus::ReceivedPacket received;
    // At most 64 packets are read per turn so that one busy client cannot starve the others.
    // Unread ones make epoll report the socket again. The loop also ends if a packet led to the
    // connection being closed.
    for (int budget = 64; budget > 0 && !c->closed; --budget) {
        switch (bus::receivePacket(c->channel->fd(), received)) {
        case bus::ReceiveStatus::wouldBlock: return;
        case bus::ReceiveStatus::closed: closeConnection(c->id, "the client left"); return;
        case bus::ReceiveStatus::packet: handlePacket(c, received); break;
        }
    }
}

void Framework::handlePacket(const std::shared_ptr<Connection>& c, bus::ReceivedPacket& received) {
    auto decoded = protocol::decode(received.bytes, received.info);
    // For errors after which the connection cannot go on: the client is told first, since closing
    // makes further sends impossible.
    auto fatal = [&](std::uint32_t requestId, const std::string& text) {
        send(*c, errorPacket(requestId, status::protocolError, text));
        log_.error("camera bus client {}: {}", c->id, text);
        closeConnection(c->id, text);
    };
    if (auto* failure = std::get_if<protocol::DecodeFailure>(&decoded)) {
        // A failure not marked fatal concerns one message: the client gets an error for that
        // request and stays connected.
        if (failure->fatal) fatal(failure->requestId, failure->text);
        else send(*c, errorPacket(failure->requestId, failure->status, failure->text));
        return;
    }
    auto& packet = std::get<protocol::Packet>(decoded);
    auto type = protocol::messageType(packet.message);
    auto id = c->id;
    auto requestId = packet.requestId;
    if (!isClientToServer(type))
        return fatal(requestId, fmt::format("{} is not a message for the server", protocol::messageTypeName(type)));
    if (type == protocol::MessageType::hello) {
        if (c->helloSeen) return fatal(requestId, "second HELLO");
        // Set on arrival, not on acceptance. It ends the deadline and lets requests sent right
        // after HELLO through; they queue behind handleHello() on the client queue, and
        // handleRequest() drops them if the client was refused.
        c->helloSeen = true;
        postClient([id, requestId, hello = std::get<protocol::Hello>(packet.message)](Framework& f) {
            f.handleHello(id, requestId, hello);
        });
        return;
    }
    if (!c->helloSeen)
        return fatal(requestId, fmt::format("{} before HELLO", protocol::messageTypeName(type)));

    // Buffer messages and enqueues are handled right here on the I/O thread, which owns
    // c->inbound. The remaining requests may call a source, so they go to the client queue and
    // cannot hold up other connections.
    switch (type) {
    case protocol::MessageType::bufAnnounce:
        handleAnnounce(*c, requestId, std::get<protocol::BufAnnounce>(packet.message), std::move(received.fds.front()));
        return;
    case protocol::MessageType::bufForget: {
        auto index = std::get<protocol::BufForget>(packet.message).index;
        if (index >= maxAnnouncedBuffers) return fatal(requestId, fmt::format("no buffer index {}", index));
        // Moving out leaves the slot empty and free for a new announcement. Samples already made
        // from the buffer share it and keep it alive; forgetting an empty slot does nothing.
        auto dropped = std::move(c->inbound[index]);
        return;
    }
    case protocol::MessageType::bufRelease: {
        const auto& m = std::get<protocol::BufRelease>(packet.message);
        if (m.index >= maxAnnouncedBuffers) return fatal(requestId, fmt::format("no buffer index {}", m.index));
        handleRelease(*c, m);
        return;
    }
    case protocol::MessageType::enqueue: handleEnqueue(*c, std::get<protocol::Enqueue>(packet.message)); return;
    default:
        postClient([id, requestId, message = std::move(packet.message)](Framework& f) {
            f.handleRequest(id, requestId, message);
        });
        return;
    }
}

// Checks a client's buffer and stores it under the index that later enqueues name. A refusal is
// reported as badBuffer and leaves the connection and its other buffers as they were.
void Framework::handleAnnounce(Connection& c, std::uint32_t requestId, const protocol::BufAnnounce& m, UniqueFd fd) {
    auto refuse = [&](const std::string& text) {
        send(c, errorPacket(requestId, status::badBuffer, fmt::format("buffer {} refused: {}", m.index, text)));
    };
    if (m.index >= maxAnnouncedBuffers) return refuse(fmt::format("index outside 0…{}", maxAnnouncedBuffers - 1));
    // An index has to be forgotten before it is used again; a second announcement does not replace
    // the first.
    if (c.inbound[m.index]) return refuse("index already announced");
    auto checked = validateBufferDescriptor(m.layout, std::move(fd));
    if (auto* why = std::get_if<std::string>(&checked)) return refuse(*why);
    c.inbound[m.index] = std::move(std::get<std::shared_ptr<corevideo::PixelBuffer>>(checked));
}

void Framework::handleRelease(Connection& c, const protocol::BufRelease& m) {
    // Declared before the lock so that it is destroyed after it: the buffers let go of here may
    // run deleters, which must not happen with mutex_ held.
    std::vector<std::shared_ptr<const void>> released;
    std::lock_guard lock(mutex_);
    released = c.outbound.release(m.index, m.count);
}

void Framework::handleEnqueue(Connection& c, const protocol::Enqueue& m) {
    // Both are filled under the lock and used after it, so the completion runs without mutex_.
    ExtensionStream::ConsumeCompletion completion;
    coremedia::SampleBufferRef delivered;
    {
        std::lock_guard lock(mutex_);
        auto rejected = [&](Status why) {
            send(c, protocol::encode(0, protocol::EnqueueRejected{m.queueId, m.sequence, why}));
        };
        // The map is keyed by stream but the message names a queue id. The search covers this
        // client's own queues, so another client's queue id is answered with badObject.
        auto q = std::find_if(c.queues.begin(), c.queues.end(), [&](auto& e) { return e.second.queueId == m.queueId; });
        if (q == c.queues.end()) return rejected(status::badObject);
        if (m.index >= maxAnnouncedBuffers || !c.inbound[m.index]) return rejected(status::badBuffer);
        // These rejections come before the buffer is wrapped below, so EnqueueRejected is the
        // whole answer and no BufRelease follows.
        if (q->second.fifo.size() >= maxQueuedEnqueues) return rejected(status::full);

        auto inner = coremedia::SampleBuffer::make(
            c.inbound[m.index], coremedia::SampleTimingInfo{m.duration, m.presentationTime, coremedia::MediaTime::invalid()});
        if (!inner) return rejected(status::badBuffer);
        inner->setAttachment(keys::sequenceNumber, m.sequence, coremedia::AttachmentMode::shouldPropagate);
        inner->setAttachment(keys::discontinuityFlags, std::uint64_t(m.discontinuity),
                             coremedia::AttachmentMode::shouldPropagate);
        // The last reference to the sample gives the feeder its buffer back.
        coremedia::SampleBufferRef sample(inner.get(), [inner, inbox = inbox_, id = c.id, index = m.index](
                                                           coremedia::SampleBuffer*) mutable {
            // The inner sample goes first, so its hold on the buffer has ended before the release
            // is posted. The deleter captures the inbox and not the framework, so a sample may
            // outlive the framework; its release is then ignored.
            inner.reset();
            inbox->release(id, index);
        });

        // A consume is parked when the queue is empty, and enqueues serve parked ones first, so
        // one client does not have both waiting samples and waiting consumes on a stream. Handing
        // the sample over directly therefore keeps the order.
        auto* s = streamLocked(q->first);
        auto parked = s ? std::find_if(s->parked.begin(), s->parked.end(), [&](auto& p) { return p.clientId == c.id; })
                        : std::deque<Parked>::iterator{};
        if (s && parked != s->parked.end()) {
            completion = std::move(parked->completion);
            s->parked.erase(parked);
            delivered = std::move(sample);
            send(c, protocol::encode(0, protocol::Dequeued{m.queueId, m.sequence}));
        } else {
            q->second.fifo.push_back(Entry{std::move(sample), m.sequence, m.discontinuity});
        }
    }
    // No more samples can be waiting at this point, hence the fixed false for hasMore.
    if (completion) completion(std::move(delivered), m.sequence, m.discontinuity, false, std::nullopt);
}

// Runs on the I/O thread. The entry is erased first, so a second close for the same id, such as
// one posted by a failed send(), finds nothing and does no harm.
void Framework::closeConnection(std::uint64_t id, const std::string& reason) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    auto c = it->second;
    connections_.erase(it);
    Failures failures;
    // Samples, leases and announced buffers are moved into locals and destroyed after the lock, as
    // their deleters may lock the inbox.
    std::vector<std::shared_ptr<const void>> graveyard;
    std::array<std::shared_ptr<corevideo::PixelBuffer>, maxAnnouncedBuffers> inbound;
    std::string name = "before HELLO";
    {
        std::lock_guard lock(mutex_);
        c->closed = true;
        if (c->handle) name = c->handle->name;
        graveyard = c->outbound.releaseAll();
        for (auto& [sid, q] : c->queues)
            for (auto& e : q.fifo) graveyard.push_back(std::move(e.buffer));
        c->queues.clear();
        // The client may have consumes parked on several streams, so all of them are searched.
        for (auto& [sid, s] : streams_) failParkedLocked(s, c->id, stoppedError("the client is gone"), failures);
        inbound.swap(c->inbound);
    }
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->channel->fd(), nullptr);
    // One last try to get queued messages out, such as the error that explains the close.
    c->channel->flush();
    c->channel->shutdown();
    log_.info("camera bus client {} ({}) left: {}", id, name, reason);
    runFailures(failures);
    graveyard.clear();
    // Stopping the client's streams and telling the provider belongs to the client queue. It lands
    // behind the requests of this client already queued there, which find it closed and return.
    postClient([c](Framework& f) { f.forgetPeer(c); });
}

// ---- client queue ------------------------------------------------------------------------

void Framework::handleHello(std::uint64_t id, std::uint32_t requestId, const protocol::Hello& hello) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(mutex_);
        c = connectionLocked(id);
    }
    // The client may have left between its HELLO and this job.
    if (!c || c->closed) return;
    auto refuse = [&](Status code, const std::string& text) {
        send(*c, errorPacket(requestId, code, text));
        // Closing is the I/O thread's work, so it is posted; the error sent just before goes out
        // ahead of it.
        postIo([this, id, text] { closeConnection(id, text); });
    };
    // The server's one version must lie within the client's range, ends included. If it were 3, a
    // client offering 2…4 would pass and one offering 1…2 would be refused.
    if (hello.minVersion > protocol::version || hello.maxVersion < protocol::version)
        return refuse(status::badVersion, fmt::format("no common protocol version: the server speaks {}, the client {}…{}",
                                                      protocol::version, hello.minVersion, hello.maxVersion));
    auto handle = std::make_shared<ClientHandle>();
    handle->id = id;
    handle->pid = c->credentials.pid;
    handle->kind = hello.role == protocol::PeerRole::feeder ? "feeder" : "camera";
    handle->name = hello.name;
    {
        std::lock_guard lock(mutex_);
        // Stored before the source is asked, so that closeConnection() can log the client's name
        // even if the source refuses it.
        c->handle = handle;
    }
    auto src = source();
    if (!src) return refuse(status::stopped, "the camera extension is shutting down");
    if (auto error = src->connectClient(handle)) return refuse(error->code, error->text);
    {
        std::lock_guard lock(mutex_);
        // From here on the client gets notices and its requests are served. The flag also tells
        // forgetPeer() that the source accepted this client and has to be told when it goes.
        c->accepted = true;
    }
    send(*c, protocol::encode(requestId, protocol::HelloOk{protocol::version, generation_}));
}

void Framework::handleRequest(std::uint64_t id, std::uint32_t requestId, const protocol::Message& message) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(mutex_);
        c = connectionLocked(id);
    }
    // Requests of a client that has gone or was refused get no reply.
    if (!c || c->closed || !c->accepted) return;
    protocol::Reply reply;
    auto fail = [&](const Error& e) {
        reply.status = e.code;
        reply.text = e.text;
    };
    // The stream named by a request, checked against its device when one is named.
    auto findStream = [&](ObjectID streamID, std::optional<ObjectID> deviceID) -> std::shared_ptr<ExtensionStream> {
        // The lock ends with the lambda, so the caller may lock mutex_ again or call the source
        // with the stream it gets back.
        std::lock_guard lock(mutex_);
        auto* s = streamLocked(streamID);
        if (!s || (deviceID && s->device != *deviceID)) return nullptr;
        return s->stream;
    };

    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, protocol::GetSize>) {
                // The size is found by reading and encoding the whole value. A later GetProp reads
                // afresh, so a changed value may have another size.
                auto value = readProperty(m.request.object, m.request.address);
                if (auto* e = std::get_if<Error>(&value)) fail(*e);
                else reply.data = wire::encodeU32(static_cast<std::uint32_t>(std::get<Bytes>(value).size()));
            } else if constexpr (std::is_same_v<T, protocol::GetProp>) {
                auto value = readProperty(m.request.object, m.request.address);
                if (auto* e = std::get_if<Error>(&value)) {
                    fail(*e);
                } else if (auto& bytes = std::get<Bytes>(value); bytes.size() > m.maxBytes) {
                    // A value that is too long is refused, not cut: 12 bytes with maxBytes of 8
                    // give badSize and no data.
                    fail(Error{status::badSize, fmt::format("the value needs {} bytes, {} allowed", bytes.size(), m.maxBytes)});
                } else {
                    reply.data = std::move(bytes);
                }
            } else if constexpr (std::is_same_v<T, protocol::SetProp>) {
                if (auto e = writeProperty(m.request.object, m.request.address, m.data)) fail(*e);
            } else if constexpr (std::is_same_v<T, protocol::CopyQueue>) {
                auto stream = findStream(m.stream, std::nullopt);
                if (!stream) return fail(Error{status::badObject, fmt::format("no stream {}", m.stream)});
                if (stream->direction() != StreamDirection::sink)
                    return fail(Error{status::refused, "only the sink stream has a buffer queue"});
                std::lock_guard lock(mutex_);
                // The first request creates the queue and numbers it; asking again returns the
                // same id. An id of 0 means not numbered yet.
                auto& q = c->queues[m.stream];
                if (q.queueId == 0) q.queueId = nextQueueId_++;
                reply.data = wire::encodeU32Array({q.queueId, static_cast<std::uint32_t>(sinkQueueCapacity)});
            } else if constexpr (std::is_same_v<T, protocol::Start> || std::is_same_v<T, protocol::Stop>) {
                auto stream = findStream(m.stream, m.device);
                if (!stream)
                    return fail(Error{status::badObject, fmt::format("no stream {} on device {}", m.stream, m.device)});
                if constexpr (std::is_same_v<T, protocol::Start>) {
                    if (auto e = startFor(c, stream)) fail(*e);
                } else {
                    stopFor(c, stream);
                }
            }
        },
        message);
    // A return inside the visitor leaves just the visitor, so failures get here too and the
    // request is answered once under its own id.
    send(*c, protocol::encode(requestId, reply));
}

// Starts are counted by client, not by call. If A and then B start, the source is started for A
// alone; when A stops nothing happens, and when B stops the source is stopped. Runs on the client
// queue, which keeps starts and stops from overlapping.
std::optional<Error> Framework::startFor(const std::shared_ptr<Peer>& peer, const std::shared_ptr<ExtensionStream>& stream) {
    auto src = stream->source();
    if (!src) return stoppedError("the stream's source is gone");
    if (!src->authorizedToStartStream(peer->handle)) return Error{status::refused, "not authorized to start the stream"};
    bool first;
    {
        std::lock_guard lock(mutex_);
        auto* s = streamLocked(stream->objectID());
        if (!s) return Error{status::badObject, "unknown stream"};
        if (s->starters.count(peer->id)) return std::nullopt;
        first = s->starters.empty();
    }
    if (first) {
        // Called without mutex_, because a source may send samples while starting. On failure the
        // client is not recorded, so the next start tries the source again.
        if (auto error = src->startStream()) return error;
    }
    std::lock_guard lock(mutex_);
    // Entries are not removed from streams_, so the lookup that succeeded above succeeds again.
    streamLocked(stream->objectID())->starters.insert(peer->id);
    return std::nullopt;
}

void Framework::stopFor(const std::shared_ptr<Peer>& peer, const std::shared_ptr<ExtensionStream>& stream) {
    Failures failures;
    std::vector<coremedia::SampleBufferRef> dropped;
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        auto* s = streamLocked(stream->objectID());
        if (!s) return;
        // True just when this client had started the stream and was the last to hold it. A stop
        // without a start, or a second stop, therefore never reaches the source.
        last = s->starters.erase(peer->id) > 0 && s->starters.empty();
        // What the client had queued will not be consumed: hand it back.
        if (auto* c = dynamic_cast<Connection*>(peer.get())) {
            if (auto q = c->queues.find(stream->objectID()); q != c->queues.end()) {
                for (auto& e : q->second.fifo) {
                    send(*c, protocol::encode(0, protocol::EnqueueRejected{q->second.queueId, e.sequence, status::stopped}));
                    dropped.push_back(std::move(e.buffer));
                }
                q->second.fifo.clear();
            }
        }
        failParkedLocked(*s, peer->id, stoppedError("the client stopped the stream"), failures);
    }
    // Dropping the samples posts a BufRelease for each, so the client gets its buffers back
    // besides the rejections. It waits for the lock to end because deleters run here.
    dropped.clear();
    if (last) {
        if (auto src = stream->source()) src->stopStream();
        std::lock_guard lock(mutex_);
        // Other clients may have parked consumes on the stream without having started it
        // themselves. With nobody left to keep it running, those are failed too.
        if (auto* s = streamLocked(stream->objectID()); s && s->starters.empty())
            failParkedLocked(*s, std::nullopt, stoppedError("the stream stopped"), failures);
    }
    // Completions otherwise run on the I/O thread, so the failures are handed to it. The list is
    // filled directly and not through post(), which would discard them silently if the inbox were
    // closed.
    if (!failures.empty()) {
        std::lock_guard lock(inbox_->mutex);
        if (inbox_->open) {
            inbox_->tasks.push_back([failures]() mutable { runFailures(failures); });
            inbox_->signal();
            return;
        }
    }
    // No bus thread any more (stopping): complete them here.
    runFailures(failures);
}

// Runs on the client queue for every kind of client. A second call for the same peer finds no
// started streams and accepted already false, so the source is not told twice.
void Framework::forgetPeer(const std::shared_ptr<Peer>& peer) {
    std::vector<std::shared_ptr<ExtensionStream>> started;
    {
        std::lock_guard lock(mutex_);
        // Collected first, because stopFor() locks mutex_ and changes the sets being searched.
        for (auto& [sid, s] : streams_)
            if (s.starters.count(peer->id)) started.push_back(s.stream);
    }
    for (auto& stream : started) stopFor(peer, stream);
    bool wasAccepted;
    {
        std::lock_guard lock(mutex_);
        wasAccepted = peer->accepted;
        peer->accepted = false;
        peer->closed = true;
        peers_.erase(peer->id);
    }
    if (wasAccepted) {
        if (auto src = source()) src->disconnectClient(peer->handle);
    }
}

// Finds the object, then the selector, and encodes the value for the wire. Runs on the client
// queue; the sources are asked without mutex_ held.
std::variant<Bytes, Error> Framework::readProperty(ObjectID object, const PropertyAddress& address) {
    auto unknown = [&] {
        return Error{status::unknownProperty, fmt::format("object {} has no property 0x{:08x}", object, address.selector)};
    };
    if (address.scope != scopeGlobal || address.element != elementMain)
        return Error{status::unknownProperty,
                     fmt::format("properties live in scope 'glob', element 0 (asked 0x{:08x}, {})", address.scope, address.element)};
    auto sel = address.selector;
    if (object == systemObject) {
        if (sel == selector::devices) {
            std::vector<std::uint32_t> ids;
            std::lock_guard lock(mutex_);
            for (const auto& d : devices_) ids.push_back(d->objectID());
            return wire::encodeU32Array(ids);
        }
        if (sel == selector::manufacturer) {
            auto src = source();
            if (!src) return stoppedError("the provider source is gone");
            auto answer = src->providerPropertiesForProperties({PropertyKey::providerManufacturer});
            if (auto* e = std::get_if<Error>(&answer)) return *e;
            auto& value = std::get<ProviderProperties>(answer).manufacturer;
            // A source that answers but leaves the value out is treated as not having the
            // property.
            if (!value) return unknown();
            return wire::encodeString(*value);
        }
        return unknown();
    }
    std::shared_ptr<ExtensionDevice> device;
    std::shared_ptr<ExtensionStream> stream;
    {
        std::lock_guard lock(mutex_);
        // Ids are shared out across devices and streams, so at most one of the two lookups
        // matches. A device that no longer exists gives null and ends as badObject.
        if (auto d = devicesById_.find(object); d != devicesById_.end()) device = d->second.lock();
        if (auto* s = streamLocked(object)) stream = s->stream;
    }
    if (device) {
        if (sel == selector::name) return wire::encodeString(device->localizedName());
        if (sel == selector::streams) {
            std::vector<std::uint32_t> ids;
            for (const auto& s : device->streams()) ids.push_back(s->objectID());
            return wire::encodeU32Array(ids);
        }
        if (sel == selector::model) {
            auto src = device->source();
            if (!src) return stoppedError("the device source is gone");
            auto answer = src->devicePropertiesForProperties({PropertyKey::deviceModel});
            if (auto* e = std::get_if<Error>(&answer)) return *e;
            auto& value = std::get<DeviceProperties>(answer).model;
            if (!value) return unknown();
            return wire::encodeString(*value);
        }
        return unknown();
    }
    if (stream) {
        if (sel == selector::name) return wire::encodeString(stream->localizedName());
        if (sel == selector::direction) return wire::encodeU32(directionPropertyValue(stream->direction()));
        // Unknown selectors are turned away before the source is looked up, so they get the same
        // answer whether or not it still exists. Past this line just three selectors remain.
        if (sel != selector::activeFormatIndex && sel != selector::frameDuration && sel != selector::formats) return unknown();
        auto src = stream->source();
        if (!src) return stoppedError("the stream source is gone");
        if (sel == selector::formats) return wire::encodeFormats(src->formats());
        auto key = sel == selector::activeFormatIndex ? PropertyKey::streamActiveFormatIndex : PropertyKey::streamFrameDuration;
        auto answer = src->streamPropertiesForProperties({key});
        if (auto* e = std::get_if<Error>(&answer)) return *e;
        const auto& props = std::get<StreamProperties>(answer);
        if (sel == selector::activeFormatIndex) {
            if (!props.activeFormatIndex) return unknown();
            return wire::encodeI32(*props.activeFormatIndex);
        }
        if (!props.frameDuration) return unknown();
        return wire::encodeTime(*props.frameDuration);
    }
    return Error{status::badObject, fmt::format("no object {}", object)};
}

std::optional<Error> Framework::writeProperty(ObjectID object, const PropertyAddress& address, ByteView data) {
    // Reading first gives a write the same errors as a read for an unknown object, selector or
    // scope. What can be read but not written is then refused below.
    auto value = readProperty(object, address);
    if (auto* e = std::get_if<Error>(&value)) return *e;
    std::shared_ptr<ExtensionStream> stream;
    {
        std::lock_guard lock(mutex_);
        if (auto* s = streamLocked(object)) stream = s->stream;
    }
    if (!stream || address.selector != selector::activeFormatIndex)
        return Error{status::refused, fmt::format("property 0x{:08x} of object {} is read-only", address.selector, object)};
    auto index = wire::decodeI32(data);
    if (!index) return Error{status::badSize, fmt::format("the active format index takes 4 bytes, not {}", data.size())};
    auto src = stream->source();
    if (!src) return stoppedError("the stream source is gone");
    StreamProperties properties;
    // Just this field is filled in; the decision about the index is left to the source, whose
    // error is passed on.
    properties.activeFormatIndex = *index;
    return src->setStreamProperties(properties);
}

// ---- in-process clients -------------------------------------------------------------------

std::variant<std::shared_ptr<LocalClient>, Error> Framework::connectLocal(std::string kind, std::string name,
                                                                           LocalClient::Handlers handlers) {
    auto peer = std::make_shared<LocalPeer>();
    peer->handlers = std::move(handlers);
    auto handle = std::make_shared<ClientHandle>();
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return stoppedError("the camera extension is shutting down");
        peer->id = nextPeerId_++;
        handle->id = peer->id;
        handle->pid = ::getpid();
        handle->kind = std::move(kind);
        handle->name = std::move(name);
        peer->handle = handle;
        // Listed before the source is asked, but with accepted still false, so no property notices
        // reach it until the connect has succeeded.
        peers_[peer->id] = peer;
    }
    std::optional<Error> error;
    // The caller waits, so the reference captures stay valid, and connectClient() runs on the same
    // queue as for socket clients.
    clientQueue_->sync([&] {
        auto src = source();
        error = src ? src->connectClient(handle) : stoppedError("the provider source is gone");
    });
    std::lock_guard lock(mutex_);
    if (error) {
        // A refused client leaves no trace in peers_ and its handlers are dropped with it.
        peers_.erase(peer->id);
        return *error;
    }
    peer->accepted = true;
    // The client object gets a weak reference to the framework and so does not keep it alive.
    return std::shared_ptr<LocalClient>(new LocalClient(weak_from_this(), handle));
}

std::optional<Error> Framework::localStart(const ExtensionClient& client, const std::shared_ptr<ExtensionStream>& stream) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex_);
        // A peer marked closed counts as gone, even while its forgetPeer() is still waiting on the
        // client queue.
        if (auto it = peers_.find(client->id); it != peers_.end() && !it->second->closed) peer = it->second;
    }
    if (!peer) return stoppedError("the client is disconnected");
    if (!stream) return Error{status::badObject, "no stream"};
    std::optional<Error> error;
    // Shares startFor() with socket clients, so both kinds count as starters of the same stream.
    clientQueue_->sync([&] { error = startFor(peer, stream); });
    return error;
}

std::optional<Error> Framework::localStop(const ExtensionClient& client, const std::shared_ptr<ExtensionStream>& stream) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex_);
        if (auto it = peers_.find(client->id); it != peers_.end() && !it->second->closed) peer = it->second;
    }
    if (!peer) return stoppedError("the client is disconnected");
    if (!stream) return Error{status::badObject, "no stream"};
    // Stopping a stream the client never started is not an error.
    clientQueue_->sync([&] { stopFor(peer, stream); });
    return std::nullopt;
}

std::optional<Error> Framework::localSetProperties(const std::shared_ptr<ExtensionStream>& stream,
                                                   const StreamProperties& properties) {
    // A null stream and one whose source is gone give the same error. The change goes straight to
    // the source, without the read check that writeProperty() makes for socket clients.
    auto src = stream ? stream->source() : nullptr;
    if (!src) return stoppedError("the stream source is gone");
    std::optional<Error> error;
    clientQueue_->sync([&] { error = src->setStreamProperties(properties); });
    return error;
}

std::variant<StreamProperties, Error> Framework::localProperties(const std::shared_ptr<ExtensionStream>& stream,
                                                                 const PropertyKeys& keys) {
    auto src = stream ? stream->source() : nullptr;
    if (!src) return stoppedError("the stream source is gone");
    std::variant<StreamProperties, Error> answer;
    clientQueue_->sync([&] { answer = src->streamPropertiesForProperties(keys); });
    return answer;
}

std::vector<StreamFormat> Framework::localFormats(const std::shared_ptr<ExtensionStream>& stream) {
    auto src = stream ? stream->source() : nullptr;
    // There is no error to return here, so a missing source looks the same as one without formats.
    if (!src) return {};
    std::vector<StreamFormat> formats;
    clientQueue_->sync([&] { formats = src->formats(); });
    return formats;
}

void Framework::localDisconnect(const ExtensionClient& client) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex_);
        if (auto it = peers_.find(client->id); it != peers_.end() && !it->second->closed) {
            peer = it->second;
            // Marked under the lock, so a second disconnect finds it closed and does nothing, and
            // new starts are refused while forgetPeer() is pending. The sync() then waits until
            // its streams are stopped and the source has been told.
            peer->closed = true;
        }
    }
    if (peer) clientQueue_->sync([&] { forgetPeer(peer); });
}

}  // namespace orvane::platform::cmio::detail
