#pragma once
// Publishes the camera to PipeWire, where the system's camera clients look for cameras
// (browsers through the camera portal, OBS, GNOME apps): one Video/Source node with
// media.role Camera per source stream of the provider, described by its device's name.
//
// Inside the extension the publisher is one in-process client of the framework (kind
// "pipewire"), on the same path as a camera client of the bus: when PipeWire starts
// the node streaming it authorises and starts the source stream, and it stops it when
// the node pauses or loses its consumers. Several consumers share the node and one start;
// a pause shorter than half a second (PipeWire pauses a running node while it links
// another consumer) does not stop the camera.
//
// Formats: every format of the stream's catalogue, offered as BGRA, YUY2 or I420, the
// active one (the size the camera produces) first, with the colorimetry of the YUV
// conversion. A consumer's choice is its own: it lasts while that consumer is linked and
// changes neither the frames nor the offer for later consumers. When the active format
// changes, the offer is reordered once no consumer is linked, and a format the last
// consumer left behind is given up then (the node is suspended), so the next consumer
// negotiates the new size; a consumer that is linked keeps its format and frames of
// another size reach it scaled and letterboxed.
//
// Frames: each frame sent on the stream lands in a one-slot mailbox (the newest wins;
// the sender never waits); the PipeWire thread writes it into a PipeWire buffer in the
// negotiated format, its header stamped with the frame's host time.
//
// PipeWire missing or gone: the failure is logged once, the connection is tried again
// every reconnectInterval, and the camera bus goes on working.
//
// Threads: a pw_thread_loop owns every PipeWire object. Calls into the framework run on
// a serial queue of the publisher ("com.vextor82.OrvaneCam.pipewire"), never on the
// PipeWire thread, so neither side ever waits for the other.

#include "platform/cmio/extension.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace orvane::platform::pipewire {

struct PipeWirePublisherOptions {
    // The PipeWire socket: a name in PipeWire's runtime directory or an absolute path.
    // When absent, PipeWire's own choice (PIPEWIRE_REMOTE, else "pipewire-0" in
    // PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR).
    std::optional<std::string> remote;
    std::chrono::milliseconds reconnectInterval{5000};
    // node.name of the first source stream's node; further ones get "-2", "-3", …
    std::string nodeName = "orvane-camera";
};

class PipeWirePublisher final : public cmio::Publisher {
public:
    static std::shared_ptr<PipeWirePublisher> create(PipeWirePublisherOptions options = {});
    // create(), then added to the provider: it starts with the provider's service (at once
    // when the service runs) and stops with it.
    static std::shared_ptr<PipeWirePublisher> attach(cmio::ExtensionProvider& provider,
                                                      PipeWirePublisherOptions options = {});

    ~PipeWirePublisher() override;  // stop()
    PipeWirePublisher(const PipeWirePublisher&) = delete;
    PipeWirePublisher& operator=(const PipeWirePublisher&) = delete;

    // Joins the provider as its "pipewire" client, reads each source stream's formats,
    // starts the PipeWire thread and connects. Returns without waiting for PipeWire.
    // A second start while running does nothing.
    void start(const std::shared_ptr<cmio::ExtensionProvider>& provider) override;
    // Removes the nodes, disconnects from PipeWire and from the provider (which stops the
    // streams it started). Must not be called on the provider's client queue.
    void stop() override;

    // True while connected to a PipeWire daemon.
    bool isConnected() const;

    struct Impl;

private:
    explicit PipeWirePublisher(PipeWirePublisherOptions options);
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::platform::pipewire

namespace orvane {
namespace pipewire = platform::pipewire;
}
