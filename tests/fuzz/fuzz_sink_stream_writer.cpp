// The sink writer's lookups and enqueues over whatever the camera bus answers: every
// status, size, id list, name and direction the input holds, queues of any capacity that
// the "extension" drains or invalidates at will. The writer must neither crash nor read
// or write past what the bus gave it, and it stays consistent: running only with a queue.
#include "app/core/sink_stream_writer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using namespace orvane;
namespace dal = cmio::dal;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0xFF; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    std::size_t take(std::uint8_t* out, std::size_t count) {
        std::size_t n = std::min(count, size_ - offset_);
        if (n) std::memcpy(out, data_ + offset_, n);
        offset_ += n;
        return n;
    }
    bool exhausted() const { return offset_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// 0 succeeds; anything else is one of the bus's failures.
dal::Status statusFrom(std::uint8_t b) { return b % 4 == 0 ? cmio::status::ok : cmio::status::stopped; }

class FuzzBus : public dal::CameraBus {
public:
    explicit FuzzBus(Input& in) : in_(in) {}
    dal::Status getPropertyDataSize(dal::ObjectID, const dal::PropertyAddress&, std::uint32_t& size) override {
        if (auto s = statusFrom(in_.byte())) return s;
        size = in_.u32();
        return cmio::status::ok;
    }
    dal::Status getPropertyData(dal::ObjectID, const dal::PropertyAddress&, std::uint32_t size, std::uint32_t& used,
                                void* data) override {
        if (auto s = statusFrom(in_.byte())) return s;
        std::uint32_t want = std::min<std::uint32_t>(size, in_.byte());
        used = static_cast<std::uint32_t>(in_.take(static_cast<std::uint8_t*>(data), want));
        return cmio::status::ok;
    }
    dal::Status getPropertyString(dal::ObjectID, const dal::PropertyAddress&, std::string& out) override {
        if (auto s = statusFrom(in_.byte())) return s;
        out.assign(in_.byte() % 16, '\0');
        out.resize(in_.take(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
        return cmio::status::ok;
    }
    dal::Status streamCopyBufferQueue(dal::ObjectID, QueueAlteredProc, void*,
                                      std::shared_ptr<cm::SimpleQueue>& out) override {
        if (auto s = statusFrom(in_.byte())) return s;
        if (in_.byte() & 1) out = queue = std::make_shared<cm::SimpleQueue>(in_.byte() % 10);
        return cmio::status::ok;
    }
    dal::Status deviceStartStream(dal::ObjectID, dal::ObjectID) override { return statusFrom(in_.byte()); }
    dal::Status deviceStopStream(dal::ObjectID, dal::ObjectID) override { return cmio::status::ok; }

    std::shared_ptr<cm::SimpleQueue> queue;

private:
    Input& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto image = cv::PixelBuffer::create(8, 8);
    Input in(data, size);
    auto bus = std::make_shared<FuzzBus>(in);
    app::SinkStreamWriter writer(bus);
    for (int round = 0; round < 4 && !in.exhausted(); ++round) {
        bool running = writer.start();
        if (running != writer.isRunning()) std::abort();
        for (int i = in.byte() % 12; i > 0; --i) {
            auto frame = cm::SampleBuffer::make(image, cm::SampleTimingInfo{});
            writer.enqueue(frame);
            if (bus->queue) {
                switch (in.byte() % 4) {
                case 0: bus->queue->dequeue(); break;
                case 1: bus->queue->invalidate(); break;
                default: break;
                }
            }
        }
        if (in.byte() & 1) writer.stop();
    }
    return 0;
}
