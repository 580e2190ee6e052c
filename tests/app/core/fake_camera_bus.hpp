#pragma once
// A camera bus in memory: devices with names and streams with directions, one bounded
// queue per stream that the test drains in place of the extension, scripted failures,
// and the calls the writer made.

#include "platform/cmio/dal.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::apptest {

namespace dal = cmio::dal;

class FakeCameraBus : public dal::CameraBus {
public:
    struct Stream {
        dal::ObjectID id = 0;
        std::uint32_t direction = 0;
        dal::Status directionStatus = cmio::status::ok;
    };
    struct Device {
        dal::ObjectID id = 0;
        std::optional<std::string> name;  // absent: the name query fails
        std::vector<Stream> streams;
    };

    std::vector<Device> devices;
    dal::Status devicesStatus = cmio::status::ok;
    std::optional<std::uint32_t> devicesSize;  // what the size query claims, when set
    dal::Status copyStatus = cmio::status::ok;
    bool copyGivesNoQueue = false;
    dal::Status startStatus = cmio::status::ok;
    std::int32_t queueCapacity = 8;

    // Every call, e.g. "size 1 dev#", "data 1 dev#", "name 10", "copy 21", "start 10 21", "stop 10 21".
    std::vector<std::string> calls;
    std::map<dal::ObjectID, std::shared_ptr<cm::SimpleQueue>> queues;

    Device& addDevice(dal::ObjectID id, std::optional<std::string> name, std::vector<Stream> streams) {
        devices.push_back({id, std::move(name), std::move(streams)});
        return devices.back();
    }
    // The queue of a stream, made as the bus makes it on the first copy.
    std::shared_ptr<cm::SimpleQueue> queue(dal::ObjectID stream) {
        auto& q = queues[stream];
        if (!q) q = std::make_shared<cm::SimpleQueue>(queueCapacity);
        return q;
    }
    std::size_t callsStartingWith(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }

    dal::Status getPropertyDataSize(dal::ObjectID object, const dal::PropertyAddress& address,
                                    std::uint32_t& size) override {
        calls.push_back("size " + std::to_string(object) + " " + code(address.selector));
        auto ids = idList(object, address);
        if (!ids) return cmio::status::badObject;
        if (object == dal::kSystemObject && devicesStatus != cmio::status::ok) return devicesStatus;
        size = object == dal::kSystemObject && devicesSize ? *devicesSize : std::uint32_t(ids->size() * 4);
        return cmio::status::ok;
    }

    dal::Status getPropertyData(dal::ObjectID object, const dal::PropertyAddress& address, std::uint32_t size,
                                std::uint32_t& used, void* data) override {
        calls.push_back("data " + std::to_string(object) + " " + code(address.selector));
        if (address.selector == cmio::selector::direction) {
            const Stream* stream = findStream(object);
            if (!stream) return cmio::status::badObject;
            if (stream->directionStatus != cmio::status::ok) return stream->directionStatus;
            if (size < 4) return cmio::status::badSize;
            std::memcpy(data, &stream->direction, 4);
            used = 4;
            return cmio::status::ok;
        }
        auto ids = idList(object, address);
        if (!ids) return cmio::status::badObject;
        if (object == dal::kSystemObject && devicesStatus != cmio::status::ok) return devicesStatus;
        std::uint32_t bytes = std::uint32_t(ids->size() * 4);
        if (bytes > size) return cmio::status::badSize;
        if (bytes) std::memcpy(data, ids->data(), bytes);
        used = bytes;
        return cmio::status::ok;
    }

    dal::Status getPropertyString(dal::ObjectID object, const dal::PropertyAddress& address,
                                  std::string& out) override {
        calls.push_back("name " + std::to_string(object));
        if (address.selector != cmio::selector::name) return cmio::status::unknownProperty;
        for (const auto& d : devices) {
            if (d.id != object) continue;
            if (!d.name) return cmio::status::badObject;
            out = *d.name;
            return cmio::status::ok;
        }
        return cmio::status::badObject;
    }

    dal::Status streamCopyBufferQueue(dal::ObjectID stream, QueueAlteredProc, void*,
                                      std::shared_ptr<cm::SimpleQueue>& out) override {
        calls.push_back("copy " + std::to_string(stream));
        if (copyStatus != cmio::status::ok) return copyStatus;
        if (!copyGivesNoQueue) out = queue(stream);
        return cmio::status::ok;
    }
    dal::Status deviceStartStream(dal::ObjectID device, dal::ObjectID stream) override {
        calls.push_back("start " + std::to_string(device) + " " + std::to_string(stream));
        return startStatus;
    }
    dal::Status deviceStopStream(dal::ObjectID device, dal::ObjectID stream) override {
        calls.push_back("stop " + std::to_string(device) + " " + std::to_string(stream));
        return cmio::status::ok;
    }

private:
    static std::string code(std::uint32_t selector) {
        std::string s(4, ' ');
        for (int i = 0; i < 4; ++i) s[i] = char(selector >> (24 - 8 * i));
        return s;
    }
    const Stream* findStream(dal::ObjectID id) const {
        for (const auto& d : devices) {
            for (const auto& s : d.streams) {
                if (s.id == id) return &s;
            }
        }
        return nullptr;
    }
    std::optional<std::vector<dal::ObjectID>> idList(dal::ObjectID object, const dal::PropertyAddress& address) const {
        std::vector<dal::ObjectID> ids;
        if (object == dal::kSystemObject && address.selector == cmio::selector::devices) {
            for (const auto& d : devices) ids.push_back(d.id);
            return ids;
        }
        for (const auto& d : devices) {
            if (d.id == object && address.selector == cmio::selector::streams) {
                for (const auto& s : d.streams) ids.push_back(s.id);
                return ids;
            }
        }
        return std::nullopt;
    }
};

}  // namespace orvane::apptest
