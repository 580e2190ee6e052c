#include "pw_test_consumer.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace orvane::pwtest {

struct TestConsumer::Hooks {
    spa_hook registry{};
    spa_hook stream{};
};

namespace {
std::once_flag initialised;

void onGlobalThunk(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
    Properties properties;
    if (props) {
        const spa_dict_item* item;
        spa_dict_for_each(item, props) properties[item->key] = item->value ? item->value : "";
    }
    static_cast<TestConsumer*>(data)->onGlobal(id, type, properties);
}
void onGlobalRemoveThunk(void* data, std::uint32_t id) { static_cast<TestConsumer*>(data)->onGlobalRemove(id); }
void onParamChangedThunk(void* data, std::uint32_t id, const spa_pod* param) {
    static_cast<TestConsumer*>(data)->onParamChanged(id, param);
}
void onProcessThunk(void* data) { static_cast<TestConsumer*>(data)->onProcess(); }

const pw_registry_events& registryEvents() {
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &onGlobalThunk;
        e.global_remove = &onGlobalRemoveThunk;
        return e;
    }();
    return events;
}
const pw_stream_events& streamEvents() {
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = &onParamChangedThunk;
        e.process = &onProcessThunk;
        return e;
    }();
    return events;
}

bool hasNode(const std::map<std::uint32_t, Properties>& nodes, const std::string& name) {
    for (const auto& [id, p] : nodes)
        if (auto it = p.find(PW_KEY_NODE_NAME); it != p.end() && it->second == name) return true;
    return false;
}
}  // namespace

TestConsumer::TestConsumer(const std::string& remote) : hooks_(new Hooks) {
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    loop_ = pw_thread_loop_new("test-consumer", nullptr);
    pw_thread_loop_lock(loop_);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_) core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr), 0);
    if (core_) {
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry_, &hooks_->registry, &registryEvents(), this);
    }
    pw_thread_loop_start(loop_);
    pw_thread_loop_unlock(loop_);
}

TestConsumer::~TestConsumer() {
    close();
    pw_thread_loop_lock(loop_);
    if (registry_) {
        spa_hook_remove(&hooks_->registry);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_thread_loop_destroy(loop_);
    delete hooks_;
}

std::optional<Properties> TestConsumer::waitForNode(const std::string& nodeName, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Properties> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& [id, p] : nodes_)
            if (auto it = p.find(PW_KEY_NODE_NAME); it != p.end() && it->second == nodeName) found = p;
        return found.has_value();
    });
    return found;
}

bool TestConsumer::waitForNodeGone(const std::string& nodeName, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !hasNode(nodes_, nodeName); });
}

bool TestConsumer::open(const std::string& target, const ConsumerRequest& request) {
    if (!core_) return false;
    close();
    {
        std::lock_guard lock(mutex_);
        format_.reset();
        formatChanges_ = 0;
        frames_ = 0;
        last_.reset();
    }
    pw_thread_loop_lock(loop_);
    // Linked to that node only: never to the default camera in its place, and never moved
    // to another when the session manager's default changes (test processes run in
    // parallel, each with cameras of its own).
    auto* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                    "Camera", PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true",
                                    nullptr);
    stream_ = pw_stream_new(core_, "test-consumer", props);
    pw_stream_add_listener(stream_, &hooks_->stream, &streamEvents(), this);

    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(&b, request.formats.front());  // the default
    for (auto f : request.formats) spa_pod_builder_id(&b, f);
    spa_pod_builder_pop(&b, &choice);
    spa_rectangle defaultSize{320, 240}, minSize{1, 1}, maxSize{8192, 8192};
    if (request.size)
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&*request.size), 0);
    else
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize), 0);
    spa_fraction defaultRate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
    if (request.rate)
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&*request.rate), 0);
    else
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate,
                            SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate), 0);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
    const int res = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                      params, 1);
    pw_thread_loop_unlock(loop_);
    return res >= 0;
}

void TestConsumer::close() {
    if (!stream_) return;
    pw_thread_loop_lock(loop_);
    spa_hook_remove(&hooks_->stream);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    pw_thread_loop_unlock(loop_);
}

std::optional<spa_video_info_raw> TestConsumer::waitForFormat(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return format_.has_value(); });
    return format_;
}

std::optional<ReceivedFrame> TestConsumer::waitForFrames(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return frames_ >= count; })) return std::nullopt;
    return last_;
}

int TestConsumer::formatChanges() const {
    std::lock_guard lock(mutex_);
    return formatChanges_;
}

int TestConsumer::frameCount() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

void TestConsumer::clearFrames() {
    std::lock_guard lock(mutex_);
    frames_ = 0;
    last_.reset();
}

void TestConsumer::onGlobal(std::uint32_t id, const char* type, const Properties& properties) {
    if (!type || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    {
        std::lock_guard lock(mutex_);
        nodes_[id] = properties;
    }
    changed_.notify_all();
}

void TestConsumer::onGlobalRemove(std::uint32_t id) {
    {
        std::lock_guard lock(mutex_);
        nodes_.erase(id);
    }
    changed_.notify_all();
}

void TestConsumer::onParamChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw raw{};
    if (spa_format_video_raw_parse(param, &raw) < 0) return;
    // A consumer asks for the header metadata that carries the time stamps.
    std::uint8_t storage[256];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                   SPA_POD_Int(int(sizeof(spa_meta_header)))))};
    pw_stream_update_params(stream_, params, 1);
    {
        std::lock_guard lock(mutex_);
        format_ = raw;
        ++formatChanges_;
    }
    changed_.notify_all();
}

void TestConsumer::onProcess() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (!buffer) return;
    spa_buffer* b = buffer->buffer;
    ReceivedFrame frame;
    const spa_data& d = b->datas[0];
    if (d.data && d.chunk->size > 0 && d.chunk->offset + std::uint64_t(d.chunk->size) <= d.maxsize) {
        const auto* bytes = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
        frame.bytes.assign(bytes, bytes + d.chunk->size);
        frame.stride = d.chunk->stride;
    }
    if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
        frame.pts = h->pts;
        frame.hadHeader = true;
    }
    pw_stream_queue_buffer(stream_, buffer);
    if (frame.bytes.empty()) return;
    {
        std::lock_guard lock(mutex_);
        ++frames_;
        last_ = std::move(frame);
    }
    changed_.notify_all();
}

std::optional<std::string> privatePipeWireSocket() {
    const char* dir = std::getenv("ORVANE_PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) return std::nullopt;
    return (std::filesystem::path(dir) / "pipewire-0").string();
}

}  // namespace orvane::pwtest
