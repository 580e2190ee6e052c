#pragma once
// A PipeWire client as a camera app is one: it watches the registry for nodes and reads
// a node through a pw_stream consumer that asks for the pixel formats, size and rate it
// wants. Its formats and frames are read with SPA's own parser, not the publisher's.

#include <spa/param/video/raw.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_stream;
struct spa_hook;
struct spa_pod;

namespace orvane::pwtest {

using namespace std::chrono_literals;
using Properties = std::map<std::string, std::string>;

struct ConsumerRequest {
    std::vector<spa_video_format> formats;      // in the consumer's order of preference
    std::optional<spa_rectangle> size;          // fixed, else any size
    std::optional<spa_fraction> rate;           // fixed, else any rate
};

struct ReceivedFrame {
    std::vector<std::uint8_t> bytes;  // the chunk
    std::int32_t stride = 0;
    std::int64_t pts = 0;             // the header's
    bool hadHeader = false;
};

class TestConsumer {
public:
    // Connects to the PipeWire socket at remote (an absolute path).
    explicit TestConsumer(const std::string& remote);
    ~TestConsumer();
    TestConsumer(const TestConsumer&) = delete;
    TestConsumer& operator=(const TestConsumer&) = delete;

    bool connected() const { return core_ != nullptr; }

    // The properties of the node with that node.name once the registry shows it.
    std::optional<Properties> waitForNode(const std::string& nodeName, std::chrono::milliseconds timeout = 5s);
    // True once no node of that name is in the registry.
    bool waitForNodeGone(const std::string& nodeName, std::chrono::milliseconds timeout = 5s);

    // Starts reading the node named target; the session manager links it.
    bool open(const std::string& target, const ConsumerRequest& request);
    void close();

    std::optional<spa_video_info_raw> waitForFormat(std::chrono::milliseconds timeout = 5s);
    // Waits until count frames arrived since open (or the last clearFrames) and returns the last.
    std::optional<ReceivedFrame> waitForFrames(int count, std::chrono::milliseconds timeout = 5s);
    int formatChanges() const;
    int frameCount() const;
    void clearFrames();

    // PipeWire thread
    struct Hooks;
    void onGlobal(std::uint32_t id, const char* type, const Properties& properties);
    void onGlobalRemove(std::uint32_t id);
    void onParamChanged(std::uint32_t id, const spa_pod* param);
    void onProcess();

private:
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    Hooks* hooks_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint32_t, Properties> nodes_;
    std::optional<spa_video_info_raw> format_;
    int formatChanges_ = 0;
    int frames_ = 0;
    std::optional<ReceivedFrame> last_;
};

// The private PipeWire's socket from ORVANE_PIPEWIRE_RUNTIME_DIR, absent when unset.
std::optional<std::string> privatePipeWireSocket();

}  // namespace orvane::pwtest
