#pragma once
// orvane-phone: the listener role as a program, the phone side for tests and
// demos. It advertises under a name, accepts dialers under its pairing policy
// (with a trust store, an unknown dialer waits until "approve" or "deny" is
// typed), answers every ping with a pong and prints its status lines.
// Once a session is established it says it takes camera controls; a dialer's
// streamConfig starts its synthetic camera in that format, controlSubscribe
// and controlCommand frames are answered with the simulated camera state.

#include "link/link_pairing.hpp"
#include "link/service/link_service.hpp"
#include "platform/net/interface_classifier.hpp"
#include "tools/orvane-link/tool_common.hpp"
#include "tools/orvane-phone/simulated_controls.hpp"
#include "tools/orvane-phone/synthetic_camera.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::tools {

struct PhoneOptions {
    std::string name = "Orvane Phone";
    link::LinkPairingPolicy policy = link::LinkPairingPolicy::anyPeer();
    std::optional<std::filesystem::path> trustStore;     // a JSON defaults file
    std::optional<net::InterfaceClassifier> classifier;  // absent: /sys/class/net
    bool help = false;

    // Throws UsageError.
    static PhoneOptions parse(int argc, char** argv);
    static const char* usage();
};

class PhoneTool {
public:
    // Status lines go to out, prompts and notes to err.
    PhoneTool(std::shared_ptr<link::LinkService> service, PhoneOptions options, std::FILE* out, std::FILE* err);
    // Stops the camera first: it sends through the service.
    ~PhoneTool();
    PhoneTool(const PhoneTool&) = delete;
    PhoneTool& operator=(const PhoneTool&) = delete;

    // The pairing policy, then advertising.
    void start();
    // Handles every waiting event.
    void drainEvents();
    // One line typed on the terminal: "approve" or "deny" answers the dialer that
    // has waited longest.
    void handleInput(const std::string& line);
    // Stops the camera; no video frame is sent after this returns.
    void stopCamera();

    // "pong from <name>"
    std::string pongText() const { return "pong from " + options_.name; }

private:
    void handle(const link::LinkEvent& event);
    void handleFrame(const link::LinkFrame& frame, link::LinkPeerID from);
    void forget(link::LinkPeerID id);
    // The camera's frames go to every peer that asked for video.
    void sendVideo(const link::LinkFrame& frame);
    // A whole line at once: the camera's thread writes too.
    void note(const std::string& line);

    std::shared_ptr<link::LinkService> service_;
    PhoneOptions options_;
    std::FILE* out_;
    std::FILE* err_;
    ApprovalPrompt approvals_{"orvane-phone", "dialer", err_};
    SimulatedControls controls_;
    std::vector<link::LinkPeerID> subscribers_;  // peers that asked for the camera state
    std::mutex videoMutex_;
    std::vector<link::LinkPeerID> viewers_;  // guarded by videoMutex_: peers that sent a streamConfig
    std::unique_ptr<SyntheticCamera> camera_;
};

}  // namespace orvane::tools
