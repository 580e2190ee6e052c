#pragma once
// The device-level camera interface the app's sink writer uses: find the device by
// name, its sink stream by direction, copy the stream's buffer queue, start and stop.
// CameraBus is the seam; BusClient (bus_client.hpp) is the production implementation.

#include "platform/cmio/properties.hpp"
#include "platform/cmio/status.hpp"
#include "platform/coremedia/simple_queue.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace orvane::platform::cmio::dal {

using ObjectID = cmio::ObjectID;
inline constexpr ObjectID kSystemObject = cmio::systemObject;
using PropertyAddress = cmio::PropertyAddress;
using Status = cmio::Status;  // 0 = success

class CameraBus {
public:
    virtual ~CameraBus() = default;

    virtual Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t& size) = 0;
    // Fills data with at most size bytes; used is the exact count. A value larger than
    // size is refused with '!siz'.
    virtual Status getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t size,
                                   std::uint32_t& used, void* data) = 0;
    // A string property ('lnam'), the interface's "string reference".
    virtual Status getPropertyString(ObjectID object, const PropertyAddress& address, std::string& out) = 0;

    // Runs on the bus thread when an entry leaves the queue (consumed or refused);
    // token is the sample buffer that left.
    using QueueAlteredProc = void (*)(ObjectID stream, void* token, void* refCon);
    // The stream's bounded queue (capacity 8); the caller holds it. A second copy gives
    // the same queue.
    virtual Status streamCopyBufferQueue(ObjectID stream, QueueAlteredProc proc, void* refCon,
                                         std::shared_ptr<coremedia::SimpleQueue>& out) = 0;
    virtual Status deviceStartStream(ObjectID device, ObjectID stream) = 0;
    virtual Status deviceStopStream(ObjectID device, ObjectID stream) = 0;
};

}  // namespace orvane::platform::cmio::dal
