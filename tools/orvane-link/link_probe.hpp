#pragma once
// orvane-link: the dialer role as a command-line probe. It discovers phones
// over a path, dials what the dial selection admits, prints every link event
// as one JSON line and can send a text and a stream format to each phone it
// links with.

#include "link/link_path.hpp"
#include "link/stream_config.hpp"
#include "link/service/link_service.hpp"
#include "platform/net/interface_classifier.hpp"
#include "tools/orvane-link/tool_common.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::tools {

struct ProbeOptions {
    link::LinkPath path = link::LinkPath::auto_;
    std::optional<std::string> only;      // dial only the phone advertised under this name
    std::optional<std::string> sendText;  // a ping with this text to every newly established phone
    std::optional<link::StreamConfig> streamConfig;  // sent to every newly established phone
    std::optional<net::InterfaceClassifier> classifier;  // absent: /sys/class/net
    std::optional<std::filesystem::path> trustStore;     // a JSON defaults file
    bool help = false;

    // Throws UsageError.
    static ProbeOptions parse(int argc, char** argv);
    static const char* usage();
};

// "WxH@FPS", each a decimal number above zero, as the stream format option takes
// it. Throws UsageError.
link::StreamConfig parseStreamConfig(std::string_view text);

class LinkProbe {
public:
    // The name in this end's hello.
    static constexpr std::string_view displayName = "orvane-link";

    // Events go to out, approval prompts and notes to err.
    LinkProbe(std::shared_ptr<link::LinkService> service, ProbeOptions options, std::FILE* out,
              std::FILE* err = stderr);

    // Receive liveness on (as the desktop app has it), the dial selection, then discovery.
    void start();
    // Prints every waiting event; sends the text to a peer whose session was just established.
    void drainEvents();
    // One typed line: "approve" or "deny" answers the phone that has waited longest.
    void handleInput(const std::string& line);

private:
    void handle(const link::LinkEvent& event);

    std::shared_ptr<link::LinkService> service_;
    ProbeOptions options_;
    std::FILE* out_;
    ApprovalPrompt approvals_;
};

}  // namespace orvane::tools
