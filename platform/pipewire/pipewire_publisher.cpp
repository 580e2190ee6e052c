/*
 * Publishes a camera's source streams as PipeWire video nodes and runs the camera while a node is
 * streaming. Frames go from a framework thread into a node's mailbox, which wakes the PipeWire
 * loop; there a graph cycle takes the newest frame, converts it into a PipeWire buffer and queues
 * it. Control flows the other way: stream states seen on the loop become jobs on a serial queue
 * that start or stop the camera stream. PipeWire objects are used on the loop thread or under its
 * lock. A lost connection is torn down and rebuilt by a timer, while the node records stay.
 */
#include "platform/pipewire/pipewire_publisher.hpp"

#include "platform/dispatch/serial_queue.hpp"
#include "platform/oslog/logger.hpp"
#include "platform/pipewire/frame_converter.hpp"
#include "platform/pipewire/video_format.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/node/command.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

namespace orvane::platform::pipewire {

namespace {
// Process-wide, because pw_init concerns the library and not one publisher: a second publisher, or
// a restart, skips it.
std::once_flag pipewireInitialised;

// How long a node may stay paused before the camera stops for it.
constexpr std::chrono::milliseconds pauseGrace{500};

// Splits a delay into whole seconds and the remaining nanoseconds for a PipeWire timer.
timespec after(std::chrono::nanoseconds delay) {
    // A zero value would disarm the timer.
    if (delay.count() <= 0) delay = std::chrono::nanoseconds(1);
    // 1,500,000,000 ns becomes {1, 500000000}; the remainder stays below one second, as a timespec
    // requires.
    return timespec{static_cast<time_t>(delay.count() / 1'000'000'000), static_cast<long>(delay.count() % 1'000'000'000)};
}

// Interval text for the log: 5000 ms gives "5 s", while 1500 ms would lose its half second and so
// stays "1500 ms".
std::string secondsText(std::chrono::milliseconds interval) {
    if (interval.count() % 1000 == 0) return fmt::format("{} s", interval.count() / 1000);
    return fmt::format("{} ms", interval.count());
}
}  // namespace

// Three kinds of thread meet here: framework threads deliver frames and property changes, the
// control queue calls into the camera, and the PipeWire thread runs the callbacks. Where locks
// nest, the order is loop lock, then the Routing mutex, then a Mailbox mutex; taking them the
// other way round could deadlock.
struct PipeWirePublisher::Impl {
    // The newest frame for one node. Written by the stream's senders, read by the PipeWire thread.
    struct Mailbox {
        // Guards the fields below, including the event pointer, so that a sender cannot signal an
        // event source while stop() is withdrawing it.
        std::mutex mutex;
        coremedia::SampleBufferRef frame;
        std::uint32_t discontinuity = 0;
        std::uint64_t hostTimeNs = 0;
        pw_loop* loop = nullptr;     // with event: whom to wake; cleared before the event goes
        spa_source* event = nullptr;

        // Replaces a frame that was not taken yet, so a slow graph skips frames instead of queuing
        // them. Does nothing while event is null, which is the case before start() has wired the
        // mailbox and after stop() has cleared it. The signal is sent under the lock because
        // stop() destroys the event source after clearing the pointer under this same lock.
        void put(const coremedia::SampleBufferRef& buffer, std::uint32_t flags, std::uint64_t hostNs) {
            coremedia::SampleBufferRef previous;  // released outside the lock
            std::lock_guard lock(mutex);
            if (!event) return;
            previous = std::exchange(frame, buffer);
            discontinuity = flags;
            hostTimeNs = hostNs;
            pw_loop_signal_event(loop, event);
        }
        // Empties the mailbox and hands its reference to the caller; callers that just want to
        // drop the frame ignore the result. The out values are written even when there is no
        // frame, so the returned reference has to be checked before they are used.
        coremedia::SampleBufferRef take(std::uint32_t& flags, std::uint64_t& hostNs) {
            std::lock_guard lock(mutex);
            flags = discontinuity;
            hostNs = hostTimeNs;
            // The explicit move matters: returning a member by name would copy it and leave a
            // second reference in the mailbox.
            return std::move(frame);
        }
    };

    // One published stream. Nodes live on the heap and stay from start() to stop(), across
    // reconnects, because the PipeWire callbacks, the timers and the queued jobs hold plain
    // pointers to them.
    struct Node {
        Impl* owner = nullptr;
        std::shared_ptr<cmio::ExtensionStream> stream;
        std::string name;
        std::string description;
        // Indexed by the catalogue's format index, the same numbering as preferredIndex and
        // offeredFirst. An empty entry keeps the later indices in place.
        std::vector<std::optional<VideoMode>> modes;
        // Shared with Routing and with a sender in the middle of a delivery, so it may outlive the
        // node.
        std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();

        // PipeWire thread (or with the loop lock held)
        pw_stream* pw = nullptr;
        // PipeWire links this hook into the stream's listener list, so it must stay at one address
        // until it is removed.
        spa_hook listener{};
        spa_source* frameEvent = nullptr;
        spa_source* pauseTimer = nullptr;
        // Follows the stream state directly, whereas running lags behind by up to pauseGrace after
        // a pause.
        bool streaming = false;
        bool running = false;       // the camera is asked to run for this node
        int preferredIndex = 0;     // the catalogue's active format, to be offered first
        // An index into modes, or -1 when there is no successful offer on the current stream.
        int offeredFirst = -1;      // what the current offer has first
        int offerSeq = -1;          // the server has the new offer once it answers this
        // Set and cleared together with layout; onProcess relies on that and tests the layout
        // alone.
        std::optional<NegotiatedFormat> format;
        std::optional<FrameLayout> layout;
        FrameConverter converter;
        std::uint64_t sequence = 0;

        // control queue
        bool started = false;
    };

    // What the framework's callbacks reach; they may run on any thread, also during and
    // after stop, so everything they touch is behind this lock.
    struct Routing {
        // Held while changed is called, so once stop() has cleared changed under this lock, no
        // callback can still be inside the publisher.
        std::mutex mutex;
        dispatch::SerialQueue* control = nullptr;
        std::map<const cmio::ExtensionStream*, std::shared_ptr<Mailbox>> mailboxes;
        std::function<void(const std::shared_ptr<cmio::ExtensionStream>&, const cmio::StreamProperties&)> changed;
    };

    explicit Impl(PipeWirePublisherOptions o) : options(std::move(o)) {}

    const PipeWirePublisherOptions options;
    const oslog::Logger log{"com.vextor82.OrvaneCam", "PipeWire"};
    std::mutex lifecycle;  // start and stop
    bool active = false;
    // Read by queued jobs when they run, not when they are posted, so setting it also silences
    // jobs already waiting in the queue.
    std::atomic<bool> stopping{false};
    std::atomic<bool> connected{false};
    // The framework handlers capture this object instead of the Impl; a handler that runs late
    // finds an empty map and a null function.
    const std::shared_ptr<Routing> routing = std::make_shared<Routing>();
    std::shared_ptr<cmio::LocalClient> local;
    std::unique_ptr<dispatch::SerialQueue> control;
    // Filled in start() before the loop thread runs and cleared in stop() after it has ended. In
    // between the vector itself does not change, which is why the control queue can walk it
    // without the loop lock.
    std::vector<std::unique_ptr<Node>> nodes;

    // PipeWire thread (or with the loop lock held)
    pw_thread_loop* threadLoop = nullptr;
    // Belongs to threadLoop and is not freed separately.
    pw_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    // Rebuilt from the registry for each connection, as the ids mean nothing after a reconnect.
    std::map<std::uint32_t, std::uint32_t> links;  // link id → the node it reads from
    spa_source* retryTimer = nullptr;
    int syncSeq = 0;            // the server answers it once it serves us
    // Set once per failure, so that further errors from the same dying connection neither log nor
    // arm the timer again.
    bool broken = false;        // the connection is to be torn down and tried again
    bool reportedDown = false;  // this outage has been logged

    void start(const std::shared_ptr<cmio::ExtensionProvider>& provider);
    void stop();

    // control queue
    void post(std::function<void()> job) {
        // The camera is called from this queue and not from the PipeWire thread, so a slow start
        // or stop does not hold up the graph. Jobs run in the order posted, so a stop followed by
        // a start ends with the camera running.
        control->post([this, job = std::move(job)] {
            if (!stopping) job();
        });
    }
    void follow(Node& node, bool run);
    void activeFormatChanged(const std::shared_ptr<cmio::ExtensionStream>& stream, const cmio::StreamProperties& p);

    // PipeWire thread
    void connect();
    void teardown();
    void createStream(Node& node);
    void offer(Node& node);
    bool linked(const Node& node) const;
    void refreshOffer(Node& node);
    void suspend(Node& node);
    void armRetry(std::chrono::nanoseconds delay);
    void armTimer(spa_source* timer, std::chrono::nanoseconds delay);  // zero: disarm
    void reconnectLater();
    void connectionLost(const std::string& why);

    static void onRetry(void* data, std::uint64_t expirations);
    static void onFrame(void* data, std::uint64_t count);
    static void onPaused(void* data, std::uint64_t expirations);
    static void onCoreDone(void* data, std::uint32_t id, int seq);
    static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
    static void onProcess(void* data);
    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
};

namespace {
// PipeWire keeps the pointer to the table instead of copying it, hence the static storage. Members
// left at null are events the publisher does not listen to.
const pw_core_events& coreEvents() {
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &PipeWirePublisher::Impl::onCoreDone;
        e.error = &PipeWirePublisher::Impl::onCoreError;
        return e;
    }();
    return events;
}

// The registry announces objects that already exist as well as later ones, so links made before
// this connection are counted too.
const pw_registry_events& registryEvents() {
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &PipeWirePublisher::Impl::onGlobal;
        e.global_remove = &PipeWirePublisher::Impl::onGlobalRemove;
        return e;
    }();
    return events;
}

// The data pointer given with this table is a Node, not the Impl as for the core and registry
// tables; the callbacks cast accordingly.
const pw_stream_events& streamEvents() {
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &PipeWirePublisher::Impl::onStateChanged;
        e.param_changed = &PipeWirePublisher::Impl::onParamChanged;
        e.process = &PipeWirePublisher::Impl::onProcess;
        return e;
    }();
    return events;
}
}  // namespace

// ---- lifecycle ---------------------------------------------------------------------------

void PipeWirePublisher::Impl::start(const std::shared_ptr<cmio::ExtensionProvider>& provider) {
    // Makes start and stop exclude each other. A failed start leaves active false, so it can be
    // tried again and a following stop() does nothing.
    std::lock_guard guard(lifecycle);
    if (active || !provider) return;

    cmio::LocalClient::Handlers handlers;
    // Runs on a framework thread. The mailbox is looked up under the routing lock but filled after
    // its release, so deliveries for different streams do not wait for each other's put(). A
    // stream without a mailbox has its frames dropped.
    handlers.sample = [routing = routing](const std::shared_ptr<cmio::ExtensionStream>& stream,
                                          const coremedia::SampleBufferRef& buffer, std::uint32_t discontinuity,
                                          std::uint64_t hostNs) {
        std::shared_ptr<Mailbox> mailbox;
        {
            std::lock_guard lock(routing->mutex);
            if (auto it = routing->mailboxes.find(stream.get()); it != routing->mailboxes.end()) mailbox = it->second;
        }
        if (mailbox) mailbox->put(buffer, discontinuity, hostNs);
    };
    // The routing lock stays held during the call. That is acceptable because changed just posts a
    // job; taking the loop lock here would reverse the lock order used by start().
    handlers.propertiesChanged = [routing = routing](const std::shared_ptr<cmio::ExtensionStream>& stream,
                                                     const cmio::StreamProperties& properties) {
        std::lock_guard lock(routing->mutex);
        if (routing->control && routing->changed) routing->changed(stream, properties);
    };
    // The client comes first because the formats and the active format index below are read
    // through it.
    auto joined = provider->connectLocalClient("pipewire", "PipeWire", std::move(handlers));
    if (auto* error = std::get_if<cmio::Error>(&joined)) {
        log.error("PipeWire publisher not started: the camera refused its client: {}", error->text);
        return;
    }
    local = std::get<std::shared_ptr<cmio::LocalClient>>(std::move(joined));

    nodes.clear();
    for (const auto& device : provider->devices()) {
        for (const auto& stream : device->streams()) {
            if (stream->direction() != cmio::StreamDirection::source) continue;
            auto node = std::make_unique<Node>();
            node->owner = this;
            node->stream = stream;
            // The first published stream gets the plain name and the next ones a number: with the
            // name "cam" the nodes are "cam", "cam-2", "cam-3". A stream that is skipped below
            // uses up no number.
            node->name = nodes.empty() ? options.nodeName : fmt::format("{}-{}", options.nodeName, nodes.size() + 1);
            node->description = device->localizedName();
            node->modes = catalogueModes(local->formats(stream));
            // If the property cannot be read, preferredIndex keeps its default of 0.
            auto properties = local->streamProperties(stream, {cmio::PropertyKey::streamActiveFormatIndex});
            if (auto* p = std::get_if<cmio::StreamProperties>(&properties); p && p->activeFormatIndex)
                node->preferredIndex = *p->activeFormatIndex;
            // A stream without a usable mode is dropped here, before a PipeWire stream would be
            // made for it with nothing to offer.
            if (offerOrder(node->modes, node->preferredIndex).empty()) {
                log.error("PipeWire: the stream \"{}\" offers no BGRA format; it is not published", stream->localizedName());
                continue;
            }
            nodes.push_back(std::move(node));
        }
    }
    if (nodes.empty()) {
        log.error("PipeWire publisher not started: the camera has no source stream to publish");
        local->disconnect();
        local.reset();
        return;
    }

    // Cleared before the first job can be posted; after an earlier stop() it would still be true
    // and would silence the new queue.
    stopping = false;
    control = std::make_unique<dispatch::SerialQueue>("com.vextor82.OrvaneCam.pipewire");
    std::call_once(pipewireInitialised, [] { pw_init(nullptr, nullptr); });
    threadLoop = pw_thread_loop_new("orvane-pipewire", nullptr);
    // Nothing of PipeWire exists yet at this point, so undoing the start means dropping the queue
    // and leaving the camera.
    if (!threadLoop) {
        log.error("PipeWire publisher not started: no PipeWire thread ({})", std::strerror(errno));
        control.reset();
        local->disconnect();
        local.reset();
        return;
    }
    loop = pw_thread_loop_get_loop(threadLoop);

    // The lock is taken before the thread exists and released after it has been started, so no
    // callback runs until the setup below is complete.
    pw_thread_loop_lock(threadLoop);
    context = pw_context_new(loop, nullptr, 0);
    retryTimer = pw_loop_add_timer(loop, &Impl::onRetry, this);
    {
        // Opens the gate for the framework callbacks. From here a frame can signal its node's
        // event, but the loop handles the signal after the lock is released.
        std::lock_guard lock(routing->mutex);
        routing->control = control.get();
        routing->changed = [this](const std::shared_ptr<cmio::ExtensionStream>& stream, const cmio::StreamProperties& p) {
            post([this, stream, p] { activeFormatChanged(stream, p); });
        };
        for (auto& node : nodes) {
            node->frameEvent = pw_loop_add_event(loop, &Impl::onFrame, node.get());
            node->pauseTimer = pw_loop_add_timer(loop, &Impl::onPaused, node.get());
            {
                std::lock_guard mailboxLock(node->mailbox->mutex);
                node->mailbox->loop = loop;
                node->mailbox->event = node->frameEvent;
            }
            routing->mailboxes[node->stream.get()] = node->mailbox;
        }
    }
    // Without a context there is nothing to retry: onRetry does not connect and the timer is not
    // armed. The publisher still counts as active, so stop() cleans up as usual.
    if (!context) {
        log.error("PipeWire: no context ({}); the camera is published on the camera bus only", std::strerror(errno));
    } else {
        connect();
    }
    pw_thread_loop_start(threadLoop);
    pw_thread_loop_unlock(threadLoop);
    // Active means started, not connected. An unreachable server still leaves an active publisher
    // that keeps trying, and isConnected() tells the two apart.
    active = true;
}

// The order is fixed: silence the control jobs, cut off the framework callbacks, take down
// PipeWire, then leave the camera. Each step removes the users of what the next one destroys.
void PipeWirePublisher::Impl::stop() {
    std::lock_guard guard(lifecycle);
    if (!active) return;
    active = false;

    // Control jobs from here on do nothing; wait for the one that may be running.
    stopping = true;
    // Must happen without the loop lock, because a running activeFormatChanged() may be waiting
    // for that lock and would then never finish.
    control->sync([] {});
    {
        std::lock_guard lock(routing->mutex);
        routing->control = nullptr;
        routing->changed = nullptr;
        for (auto& [stream, mailbox] : routing->mailboxes) {
            // Declared before the lock guard, so the frame is released after the mailbox is
            // unlocked.
            coremedia::SampleBufferRef dropped;
            std::lock_guard mailboxLock(mailbox->mutex);
            // Has to come before the event sources are destroyed below. A sender that fetched this
            // mailbox earlier now finds a null event and returns.
            mailbox->event = nullptr;
            mailbox->loop = nullptr;
            dropped = std::move(mailbox->frame);
        }
        routing->mailboxes.clear();
    }

    pw_thread_loop_lock(threadLoop);
    // Also posts stop jobs for running nodes; with stopping set they do nothing, and leaving the
    // camera below stops the streams instead.
    teardown();
    for (auto& node : nodes) {
        if (node->frameEvent) pw_loop_destroy_source(loop, node->frameEvent);
        if (node->pauseTimer) pw_loop_destroy_source(loop, node->pauseTimer);
        node->frameEvent = nullptr;
        node->pauseTimer = nullptr;
    }
    // The sources and the context go while the loop still exists, and after teardown(), which
    // disarms the pause timers and disconnects the core made from this context.
    if (retryTimer) pw_loop_destroy_source(loop, retryTimer);
    retryTimer = nullptr;
    if (context) pw_context_destroy(context);
    context = nullptr;
    // The thread must be joined without the lock: it needs the lock to leave its loop.
    pw_thread_loop_unlock(threadLoop);
    pw_thread_loop_stop(threadLoop);
    pw_thread_loop_destroy(threadLoop);
    threadLoop = nullptr;
    loop = nullptr;

    // The loop thread, whose callbacks post jobs, has ended by now. The queue goes before the
    // nodes because its jobs carry plain Node pointers.
    control.reset();
    // Leaving stops every stream this client started.
    local->disconnect();
    local.reset();
    nodes.clear();
    broken = false;
    reportedDown = false;
}

// ---- the framework side (control queue) --------------------------------------------------

void PipeWirePublisher::Impl::follow(Node& node, bool run) {
    if (run == node.started) return;
    if (run) {
        // On failure started stays false, so the stop request that follows later does not stop a
        // stream this node never started.
        if (auto error = local->startStream(node.stream)) {
            log.error("PipeWire: could not start \"{}\" for node {}: {}", node.stream->localizedName(), node.name,
                      error->text);
            return;
        }
        node.started = true;
        log.info("PipeWire: a consumer started node {}", node.name);
    } else {
        local->stopStream(node.stream);
        node.started = false;
        log.info("PipeWire: node {} has no running consumer", node.name);
    }
}

void PipeWirePublisher::Impl::activeFormatChanged(const std::shared_ptr<cmio::ExtensionStream>& stream,
                                                  const cmio::StreamProperties& properties) {
    if (!properties.activeFormatIndex) return;
    for (auto& node : nodes) {
        if (node->stream != stream) continue;
        // preferredIndex and the PipeWire calls belong to the loop thread, so this queue has to
        // take its lock. With no stream at the moment, the index is just stored, and
        // createStream() uses it on the next connection.
        pw_thread_loop_lock(threadLoop);
        node->preferredIndex = *properties.activeFormatIndex;
        // A linked consumer keeps its format; the new order waits until none is linked.
        if (node->pw && (!node->format || !linked(*node))) refreshOffer(*node);
        pw_thread_loop_unlock(threadLoop);
    }
}

// ---- the PipeWire side (PipeWire thread or loop lock) ------------------------------------

void PipeWirePublisher::Impl::connect() {
    pw_properties* properties = nullptr;
    // Without a remote name the properties stay null and PipeWire picks its default server.
    // pw_context_connect takes over the properties, so they are not freed here.
    if (options.remote) properties = pw_properties_new(PW_KEY_REMOTE_NAME, options.remote->c_str(), nullptr);
    core = pw_context_connect(context, properties, 0);
    if (!core) {
        // Saved at once, since later calls may overwrite errno before it is logged.
        const int error = errno;
        // One line per outage: with a 5 s interval an hour without a server would otherwise log
        // 720 times.
        if (!reportedDown) {
            log.error("PipeWire is not reachable ({}); the camera is published on the camera bus only, trying again "
                      "every {}",
                      std::strerror(error), secondsText(options.reconnectInterval));
            reportedDown = true;
        }
        armRetry(options.reconnectInterval);
        return;
    }
    pw_core_add_listener(core, &coreListener, &coreEvents(), this);
    // The links tell when the last consumer has gone.
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (registry) pw_registry_add_listener(registry, &registryListener, &registryEvents(), this);
    // The answer carries this number back, which is how onCoreDone() tells it from the syncs sent
    // by offer().
    syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
    for (auto& node : nodes) createStream(*node);
}

void PipeWirePublisher::Impl::createStream(Node& node) {
    auto* properties = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                         PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS, "Video/Source",
                                         PW_KEY_NODE_NAME, node.name.c_str(), PW_KEY_NODE_DESCRIPTION,
                                         node.description.c_str(), nullptr);
    // The stream takes over the properties, so there is nothing to free on either path.
    node.pw = pw_stream_new(core, node.name.c_str(), properties);
    if (!node.pw) {
        log.error("PipeWire: node {} could not be made ({})", node.name, std::strerror(errno));
        return;
    }
    pw_stream_add_listener(node.pw, &node.listener, &streamEvents(), &node);
    EnumFormatParams params(node.modes, node.preferredIndex);
    // DRIVER lets the node start graph cycles itself, which onFrame() uses to run at the camera's
    // pace. MAP_BUFFERS makes the buffer memory directly writable in onProcess(). Real-time
    // processing is not requested, so process runs on the loop thread and can read the node's
    // fields without a lock.
    const int res = pw_stream_connect(node.pw, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                                      params.data(), params.size());
    if (res < 0) {
        log.error("PipeWire: node {} could not be connected ({})", node.name, spa_strerror(res));
        return;
    }
    node.offeredFirst = params.indices().front();
    log.info("PipeWire: published \"{}\" as node {} ({} formats, each in BGRA, YUY2 and I420)", node.description,
             node.name, params.size());
}

// Sends the format list again when another index should lead: preferredIndex 2 against
// offeredFirst 0 sends one, 2 against 2 does not. If the update fails, offeredFirst keeps its old
// value and a later call tries again.
void PipeWirePublisher::Impl::offer(Node& node) {
    if (node.preferredIndex == node.offeredFirst) return;
    EnumFormatParams params(node.modes, node.preferredIndex);
    if (pw_stream_update_params(node.pw, params.data(), params.size()) < 0) return;
    node.offeredFirst = params.indices().front();
    // The server handles requests in order, so the answer to this sync proves that it has seen the
    // update sent before it.
    node.offerSeq = core ? pw_core_sync(core, PW_ID_CORE, 0) : -1;
}

bool PipeWirePublisher::Impl::linked(const Node& node) const {
    if (!node.pw) return false;
    const std::uint32_t id = pw_stream_get_node_id(node.pw);
    // The stream has no id until the server has bound its node, and then no link can name it.
    if (id == SPA_ID_INVALID) return false;
    for (const auto& [link, output] : links)
        if (output == id) return true;
    return false;
}

// No consumer is linked: the offer leads with the size being produced, and a format an
// earlier consumer chose is given up at once (not only when the session manager suspends
// the idle node seconds later), so the next consumer negotiates afresh.
void PipeWirePublisher::Impl::refreshOffer(Node& node) {
    // The offer comes first, so that the consumer arriving after the suspend finds the new list.
    offer(node);
    if (!node.format || node.offeredFirst < 0) return;
    const auto& first = node.modes[std::size_t(node.offeredFirst)];
    // Just size and rate count, not the pixel format: a node left at 1280x720 is suspended when
    // 1920x1080 now leads, but one left at 1920x1080 in YUY2 with the same rate keeps its format.
    if (first && !sameMode(node.format->mode, *first)) suspend(node);
}

// Suspending a node clears its ports' formats, as the session manager does with idle nodes.
void PipeWirePublisher::Impl::suspend(Node& node) {
    // The stream object is not used for this; the command goes to our own node through the
    // registry, like one from another client, and so needs the node's global id. The cleared
    // format then comes back through onParamChanged() with a null param.
    const std::uint32_t id = node.pw ? pw_stream_get_node_id(node.pw) : SPA_ID_INVALID;
    if (!registry || id == SPA_ID_INVALID) return;
    auto* proxy = static_cast<pw_node*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!proxy) return;
    const spa_command command = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
    pw_node_send_command(proxy, &command);
    // Only our handle goes; the command is already on its way.
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
    log.info("PipeWire: node {} has no consumer left; its format is given up for the new offer", node.name);
}

void PipeWirePublisher::Impl::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                                       const spa_dict* props) {
    auto* self = static_cast<Impl*>(data);
    if (!type || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || !props) return;
    const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    if (!output) return;
    std::uint32_t node = 0;
    const char* end = output + std::strlen(output);
    // The whole text must be a number: "42" is stored as node 42, "42x" is ignored.
    if (std::from_chars(output, end, node).ptr != end) return;
    self->links[id] = node;
}

// Called for removed objects of other kinds as well; ids that were not recorded as links end at
// the lookup.
void PipeWirePublisher::Impl::onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    auto it = self->links.find(id);
    if (it == self->links.end()) return;
    const std::uint32_t output = it->second;
    // Erased before linked() is asked, or the link that just went would still count. With two
    // links from node 42, removing the first changes nothing and removing the second refreshes the
    // offer.
    self->links.erase(it);
    for (auto& node : self->nodes) {
        if (node->pw && pw_stream_get_node_id(node->pw) == output && !self->linked(*node)) self->refreshOffer(*node);
    }
}

// Drops everything that belongs to one connection but keeps the nodes, the timers and the context
// for the next attempt. Needs the loop lock or thread, and must not run inside a callback of the
// objects it destroys, which is why failures go through the retry timer.
void PipeWirePublisher::Impl::teardown() {
    for (auto& node : nodes) {
        if (node->pw) {
            // Removed first, so that destroying the stream does not call onStateChanged(), which
            // would take the disconnect for a lost connection.
            spa_hook_remove(&node->listener);
            pw_stream_destroy(node->pw);
            node->pw = nullptr;
        }
        node->format.reset();
        node->layout.reset();
        node->offeredFirst = -1;
        node->offerSeq = -1;
        std::uint32_t flags;
        std::uint64_t hostNs;
        // Takes the waiting frame and drops it at once, so a dead connection holds no camera
        // buffer.
        node->mailbox->take(flags, hostNs);
        // The node is gone: its consumers too, at once.
        armTimer(node->pauseTimer, std::chrono::nanoseconds(0));
        node->streaming = false;
        // Consumers that come back after a reconnect bring a new streaming state, which posts the
        // matching start.
        if (node->running) {
            node->running = false;
            Node* n = node.get();
            post([this, n] { follow(*n, false); });
        }
    }
    if (registry) {
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
    }
    links.clear();
    if (core) {
        spa_hook_remove(&coreListener);
        // The streams and the registry are proxies on this core, so they have to be gone before it
        // is.
        pw_core_disconnect(core);
        core = nullptr;
    }
    connected = false;
}

// A single shot after a relative delay. Unlike armTimer(), a zero delay does not disarm but fires
// almost at once, as after() raises it to 1 ns.
void PipeWirePublisher::Impl::armRetry(std::chrono::nanoseconds delay) {
    if (!retryTimer) return;
    timespec value = after(delay);
    pw_loop_update_timer(loop, retryTimer, &value, nullptr, false);
}

// Also a single shot. The plain zero timespec bypasses after() on purpose, since that would turn
// it into 1 ns and fire instead of disarming.
void PipeWirePublisher::Impl::armTimer(spa_source* timer, std::chrono::nanoseconds delay) {
    if (!timer) return;
    timespec value{};  // zero disarms
    if (delay.count() > 0) value = after(delay);
    pw_loop_update_timer(loop, timer, &value, nullptr, false);
}

// Objects are not destroyed inside their own callbacks: the timer tears them down at
// once and tries again after the interval.
void PipeWirePublisher::Impl::reconnectLater() {
    if (!core || broken) return;
    broken = true;
    connected = false;
    armRetry(std::chrono::nanoseconds(1));
}

// Adds the log line to reconnectLater(). The first check is repeated here so that follow-up errors
// are not logged for a connection already given up.
void PipeWirePublisher::Impl::connectionLost(const std::string& why) {
    if (!core || broken) return;
    if (!reportedDown) {
        log.error("PipeWire connection lost ({}); trying again every {}", why, secondsText(options.reconnectInterval));
        reportedDown = true;
    }
    reconnectLater();
}

// Works in two steps told apart by core. With a core the connection is broken: it is torn down and
// the timer armed again. Without one, the next shot connects. For an interval of 5 s, a loss at 0
// s is cleaned up immediately and the first new attempt comes at about 5 s.
void PipeWirePublisher::Impl::onRetry(void* data, std::uint64_t) {
    auto* self = static_cast<Impl*>(data);
    if (self->core) {
        self->teardown();
        self->broken = false;
        self->armRetry(self->options.reconnectInterval);
        return;
    }
    if (self->context) self->connect();
}

// Receives the answers to both kinds of sync: those sent by offer() and the one sent by connect().
void PipeWirePublisher::Impl::onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<Impl*>(data);
    if (id != PW_ID_CORE || self->broken) return;
    for (auto& node : self->nodes) {
        // An offerSeq of -1 means that no answer is awaited.
        if (seq != node->offerSeq || node->offeredFirst < 0) continue;
        node->offerSeq = -1;
        const auto& m = *node->modes[std::size_t(node->offeredFirst)];
        self->log.info("PipeWire: node {} now offers {}x{} at {}/{} fps first", node->name, m.width, m.height,
                       m.rateNumerator, m.rateDenominator);
    }
    if (seq != self->syncSeq) return;
    self->connected = true;
    if (self->reportedDown) self->log.notice("PipeWire is reachable again");
    self->reportedDown = false;
}

void PipeWirePublisher::Impl::onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    // EPIPE on the core itself means that the connection is gone. Other errors concern a single
    // object; they are logged and the connection stays.
    if (id == PW_ID_CORE && res == -EPIPE) {
        self->connectionLost(message ? message : spa_strerror(res));
        return;
    }
    self->log.error("PipeWire error on object {}: {} ({})", id, message ? message : "", spa_strerror(res));
}

// Errors lead to a rebuild of the whole connection, while changes into and out of streaming decide
// whether the camera runs.
void PipeWirePublisher::Impl::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* node = static_cast<Node*>(data);
    auto* self = node->owner;
    if (state == PW_STREAM_STATE_ERROR) {
        if (!self->broken) self->log.error("PipeWire: node {} failed: {}", node->name, error ? error : "unknown error");
        self->reconnectLater();
    } else if (state == PW_STREAM_STATE_UNCONNECTED && self->core) {
        self->connectionLost(error ? error : "the node was disconnected");
    }
    const bool streaming = state == PW_STREAM_STATE_STREAMING;
    // Steps such as connecting to paused have streaming false on both sides and end here, so they
    // do not arm the pause timer.
    if (streaming == node->streaming) return;
    node->streaming = streaming;
    if (streaming) {
        self->armTimer(node->pauseTimer, std::chrono::nanoseconds(0));
        // After a short pause running is still true and the camera was not stopped. A pause of 200
        // ms, below the 500 ms grace, thus costs no restart.
        if (!node->running) {
            node->running = true;
            self->post([self, node] { self->follow(*node, true); });
        }
        return;
    }
    std::uint32_t flags;
    std::uint64_t hostNs;
    node->mailbox->take(flags, hostNs);  // the lease goes back now, not at the next frame
    // PipeWire pauses a running node for a moment while it links another consumer: the
    // camera stops only when the node stays paused.
    self->armTimer(node->pauseTimer, pauseGrace);
}

// Fires once the grace period is over. The state is checked again, as the node may be streaming by
// now or teardown() may already have posted the stop.
void PipeWirePublisher::Impl::onPaused(void* data, std::uint64_t) {
    auto* node = static_cast<Node*>(data);
    auto* self = node->owner;
    if (node->streaming || !node->running) return;
    node->running = false;
    self->post([self, node] { self->follow(*node, false); });
}

// Takes the negotiated format, or its removal, and answers with the buffers the node needs. Runs
// on the loop thread, so onProcess() does not see a format without its layout.
void PipeWirePublisher::Impl::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* node = static_cast<Node*>(data);
    auto* self = node->owner;
    if (id != SPA_PARAM_Format) return;
    if (!param) {
        // No consumer holds a format now: the offer may follow the active format again.
        node->format.reset();
        node->layout.reset();
        self->offer(*node);
        return;
    }
    auto format = parseFormat(param);
    if (!format) {
        node->format.reset();
        node->layout.reset();
        self->log.error("PipeWire: node {} was given a format it does not produce", node->name);
        // Puts the stream into its error state. The format and layout are cleared beforehand, so
        // no cycle writes a frame in the old layout.
        pw_stream_set_error(node->pw, -EINVAL, "unsupported format");
        return;
    }
    node->format = format;
    node->layout = FrameLayout::make(format->pixelFormat, format->mode.width, format->mode.height);
    // Sequence numbers in the buffer headers start again at 0 with a new format.
    node->sequence = 0;
    // Both values are sent as signed 32-bit integers below. A packed 1920x1080 BGRA frame has a
    // stride of 7680 and a size of 8,294,400, far below the limit of 2,147,483,647.
    if (node->layout->size > std::size_t(INT32_MAX) || node->layout->stride > std::uint32_t(INT32_MAX)) {
        node->format.reset();
        node->layout.reset();
        pw_stream_set_error(node->pw, -EINVAL, "frame too large");
        return;
    }

    // The finished params point into this array, so it has to live until pw_stream_update_params()
    // returns.
    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[2];
    // Four buffers are preferred, with two to eight accepted. A single block is requested because
    // the planes of a frame lie one after another in it, and onProcess() writes to datas[0] alone.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(node->layout->size)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int(node->layout->stride)),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    // Asks for room for a header beside the picture; it carries the time stamp, the sequence
    // number and the discontinuity flag.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
        SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header)))));
    pw_stream_update_params(node->pw, params, 2);

    // The consumer's choice is its own: it changes neither the frames nor the offer.
    const auto& m = format->mode;
    self->log.info("PipeWire: node {} streams {} {}x{} at {}/{} fps", node->name, pixelFormatName(format->pixelFormat),
                   m.width, m.height, m.rateNumerator, m.rateDenominator);
}

// Runs on the loop after Mailbox::put() has signalled. The count is ignored: several signals may
// arrive as one, and the mailbox holds just the newest frame anyway. The stream is checked because
// a signal may still be pending when teardown() has removed it.
void PipeWirePublisher::Impl::onFrame(void* data, std::uint64_t) {
    auto* node = static_cast<Node*>(data);
    // Driving the graph, each new frame runs one cycle; else the driver's cycle takes it.
    if (node->pw && node->streaming && pw_stream_is_driving(node->pw)) pw_stream_trigger_process(node->pw);
}

// Fills one buffer per cycle, if there is a new frame. Before a format is negotiated the frame
// stays in the mailbox. Once a buffer is dequeued, control has to reach the queue call at the end,
// or the stream would be one buffer short.
void PipeWirePublisher::Impl::onProcess(void* data) {
    auto* node = static_cast<Node*>(data);
    if (!node->layout) return;
    std::uint32_t discontinuity = 0;
    std::uint64_t hostNs = 0;
    auto frame = node->mailbox->take(discontinuity, hostNs);
    if (!frame) return;
    pw_buffer* buffer = pw_stream_dequeue_buffer(node->pw);
    if (!buffer) return;  // every buffer is with the consumers: this frame is skipped
    spa_buffer* b = buffer->buffer;
    spa_data& d = b->datas[0];
    const FrameLayout& layout = *node->layout;
    // The pixel pointer reaches into the frame's image, which the local reference keeps alive
    // until the conversion is done.
    const auto& image = frame->imageBuffer();
    const std::uint8_t* pixels = image ? image->data() : nullptr;
    bool ok = false;
    // The converter refuses a geometry beyond its int arithmetic; the chunk then says so.
    if (d.data && d.maxsize >= layout.size && pixels) {
        ok = node->converter.convert(BgraView{pixels, image->width(), image->height(), image->bytesPerRow()}, layout,
                                     static_cast<std::uint8_t*>(d.data));
    }
    d.chunk->offset = 0;
    // A failed conversion is still queued, but as an empty chunk marked corrupted, so that
    // consumers do not read leftover bytes as a picture.
    d.chunk->size = ok ? std::uint32_t(layout.size) : 0;
    d.chunk->stride = std::int32_t(layout.stride);
    d.chunk->flags = ok ? SPA_CHUNK_FLAG_NONE : SPA_CHUNK_FLAG_CORRUPTED;
    // The header is optional: if the buffer came without one, the picture goes out without time
    // stamp and the sequence number does not advance.
    if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = discontinuity ? SPA_META_HEADER_FLAG_DISCONT : 0;
        header->offset = 0;
        // The host time delivered with the frame, in nanoseconds, and not the time of this graph
        // cycle.
        header->pts = static_cast<std::int64_t>(hostNs);
        header->dts_offset = 0;
        // Counts queued buffers. A frame skipped for want of a buffer leaves no gap, while a
        // corrupted one uses up a number.
        header->seq = node->sequence++;
    }
    pw_stream_queue_buffer(node->pw, buffer);
}

// ---- the public face ---------------------------------------------------------------------

PipeWirePublisher::PipeWirePublisher(PipeWirePublisherOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

// Harmless after an explicit stop(), which has already cleared active.
PipeWirePublisher::~PipeWirePublisher() { impl_->stop(); }

std::shared_ptr<PipeWirePublisher> PipeWirePublisher::create(PipeWirePublisherOptions options) {
    return std::shared_ptr<PipeWirePublisher>(new PipeWirePublisher(std::move(options)));
}

// Creates a publisher and registers it with the provider. It does not call start() itself, and the
// caller gets a shared reference, for instance to ask isConnected().
std::shared_ptr<PipeWirePublisher> PipeWirePublisher::attach(cmio::ExtensionProvider& provider,
                                                             PipeWirePublisherOptions options) {
    auto publisher = create(std::move(options));
    provider.addPublisher(publisher);
    return publisher;
}

void PipeWirePublisher::start(const std::shared_ptr<cmio::ExtensionProvider>& provider) { impl_->start(provider); }
void PipeWirePublisher::stop() { impl_->stop(); }
// An atomic read without a lock, so the answer may be outdated as soon as it is returned.
bool PipeWirePublisher::isConnected() const { return impl_->connected; }

}  // namespace orvane::platform::pipewire
