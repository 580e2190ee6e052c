// Writes the whole-packet seeds of the camera bus fuzzers, in their input format (chunks
// of [u16 length][u8 flags][packet]), so a short run starts at every handler instead of
// spending its time finding a 16-byte header:
//
//   camera_bus_seeds tests/fuzz/seeds
//
// writes seeds/camera_bus_server/* (a peer's sessions: lookups, property writes, a feeder
// announcing, enqueuing and releasing, a camera client, bad buffers) and
// seeds/camera_bus_client/* (what an extension sends a started client). Built with the
// fuzzers, so it keeps to the protocol as it changes; its output is committed.
#include "platform/cmio/properties.hpp"
#include "platform/cmio/protocol.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace orvane::platform;
namespace protocol = cmio::protocol;
namespace selector = cmio::selector;
using orvane::Bytes;

enum Flag : std::uint8_t { withFd = 1, realIds = 2, awaitAnswer = 4, queueIdFirst = 8 };

struct Seed {
    std::string name;
    Bytes bytes;
    Seed& add(std::uint32_t requestId, const protocol::Message& message, std::uint8_t flags = realIds) {
        Bytes packet = protocol::encode(requestId, message);
        const auto length = static_cast<std::uint16_t>(packet.size());
        bytes.push_back(std::uint8_t(length));
        bytes.push_back(std::uint8_t(length >> 8));
        bytes.push_back(flags);
        bytes.insert(bytes.end(), packet.begin(), packet.end());
        return *this;
    }
};

// Object ids 0…3 stand for system, device, source and sink (flag realIds).
constexpr cmio::ObjectID systemId = 0, deviceId = 1, sourceId = 2, sinkId = 3;

protocol::PropertyRequest on(cmio::ObjectID object, std::uint32_t sel) { return {object, {sel, cmio::scopeGlobal, 0}}; }

// The fuzzer's memfd: 16 × 4 BGRA, 64 bytes a row.
corevideo::PixelBufferLayout smallBuffer() { return {16, 4, 64, corevideo::pixelFormat32BGRA, 0, 256}; }

std::vector<Seed> serverSeeds() {
    std::vector<Seed> seeds;
    seeds.push_back(Seed{"lookups", {}});
    seeds.back()
        .add(2, protocol::GetSize{on(systemId, selector::devices)})
        .add(3, protocol::GetProp{on(systemId, selector::devices), 64})
        .add(4, protocol::GetProp{on(systemId, selector::manufacturer), 1024})
        .add(5, protocol::GetProp{on(deviceId, selector::name), 1024})
        .add(6, protocol::GetProp{on(deviceId, selector::streams), 64})
        .add(7, protocol::GetProp{on(sourceId, selector::direction), 4})
        .add(8, protocol::GetProp{on(sinkId, selector::formats), 4096})
        .add(9, protocol::GetProp{on(sourceId, selector::activeFormatIndex), 4})
        .add(10, protocol::GetProp{on(sourceId, selector::frameDuration), 12})
        .add(11, protocol::GetSize{on(deviceId, selector::model)});
    seeds.push_back(Seed{"property-writes", {}});
    seeds.back()
        .add(2, protocol::SetProp{on(sourceId, selector::activeFormatIndex), cmio::wire::encodeI32(0)})
        .add(3, protocol::SetProp{on(sourceId, selector::activeFormatIndex), cmio::wire::encodeI32(5)})
        .add(4, protocol::SetProp{on(deviceId, selector::name), cmio::wire::encodeI32(0)});
    seeds.push_back(Seed{"feeder", {}});
    seeds.back()
        .add(2, protocol::CopyQueue{sinkId}, realIds | awaitAnswer)
        .add(3, protocol::Start{deviceId, sinkId}, realIds | awaitAnswer)
        .add(0, protocol::BufAnnounce{0, smallBuffer()}, withFd)
        .add(0, protocol::Enqueue{0, 0, 1, 0, {}, {}}, queueIdFirst)
        .add(0, protocol::Enqueue{0, 0, 2, 1, {}, {}}, queueIdFirst)
        .add(0, protocol::BufRelease{0, 1}, 0)
        .add(0, protocol::BufForget{0}, 0)
        .add(4, protocol::Stop{deviceId, sinkId});
    seeds.push_back(Seed{"camera-client", {}});
    seeds.back()
        .add(2, protocol::Start{deviceId, sourceId}, realIds | awaitAnswer)
        .add(0, protocol::BufRelease{0, 1}, 0)
        .add(3, protocol::Stop{deviceId, sourceId})
        .add(4, protocol::Stop{deviceId, sourceId});
    seeds.push_back(Seed{"bad-buffers", {}});
    auto wide = smallBuffer();
    wide.bytesPerRow = 0x80000000u;
    auto past = smallBuffer();
    past.offset = 4096;
    seeds.back()
        .add(2, protocol::CopyQueue{sinkId}, realIds | awaitAnswer)
        .add(0, protocol::BufAnnounce{0, wide}, withFd)
        .add(0, protocol::BufAnnounce{1, past}, withFd)
        .add(0, protocol::BufAnnounce{64, smallBuffer()}, withFd)
        .add(0, protocol::Enqueue{0, 1, 1, 0, {}, {}}, queueIdFirst)
        .add(0, protocol::BufAnnounce{2, smallBuffer()}, 0);
    return seeds;
}

// The client fuzzer started stream 3 on device 2 and got queue 5.
std::vector<Seed> clientSeeds() {
    std::vector<Seed> seeds;
    auto sample = [](std::uint32_t index) {
        protocol::Sample s;
        s.stream = 3;
        s.index = index;
        s.hostTimeNs = 1000;
        s.sequence = 1;
        return s;
    };
    seeds.push_back(Seed{"samples", {}});
    seeds.back()
        .add(0, protocol::BufAnnounce{0, smallBuffer()}, withFd)
        .add(0, sample(0), 0)
        .add(0, sample(0), 0)
        .add(0, protocol::BufForget{0}, 0)
        .add(0, sample(0), 0);
    seeds.push_back(Seed{"feeder-answers", {}});
    seeds.back()
        .add(0, protocol::Dequeued{5, 1}, 0)
        .add(0, protocol::BufRelease{0, 1}, 0)
        .add(0, protocol::EnqueueRejected{5, 1, cmio::status::full}, 0)
        .add(0, protocol::ScheduledOutputChanged{3, 1, 1000}, 0)
        .add(0, protocol::Dequeued{6, 1}, 0);
    seeds.push_back(Seed{"notifications", {}});
    seeds.back()
        .add(0, protocol::PropsChanged{3, {{selector::activeFormatIndex, cmio::wire::encodeI32(2)}}}, 0)
        .add(0, protocol::PropsChanged{1, {{selector::devices, cmio::wire::encodeU32Array({2})}}}, 0)
        .add(77, protocol::Reply{0, "", {}}, 0)
        .add(0, protocol::ErrorMessage{0, cmio::status::protocolError, "bye"}, 0);
    auto wide = smallBuffer();
    wide.bytesPerRow = 0x80000000u;
    seeds.push_back(Seed{"bad-buffers", {}});
    seeds.back()
        .add(0, protocol::BufAnnounce{0, wide}, withFd)
        .add(0, sample(0), 0)
        .add(0, protocol::BufAnnounce{70, smallBuffer()}, withFd)
        .add(0, sample(70), 0)
        .add(0, protocol::BufAnnounce{1, smallBuffer()}, 0);
    return seeds;
}

bool write(const std::filesystem::path& dir, const std::vector<Seed>& seeds) {
    std::filesystem::create_directories(dir);
    for (const auto& seed : seeds) {
        std::ofstream out(dir / seed.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()), std::streamsize(seed.bytes.size()));
        if (!out) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: camera_bus_seeds SEEDS_DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    if (!write(root / "camera_bus_server", serverSeeds()) || !write(root / "camera_bus_client", clientSeeds())) {
        std::fprintf(stderr, "camera_bus_seeds: cannot write under %s\n", argv[1]);
        return 1;
    }
    return 0;
}
