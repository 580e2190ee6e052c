#pragma once
// orvane-phone: the listener role as a program, the phone side for tests and
// demos. It advertises under a name, accepts dialers under its pairing policy
// (with a trust store, an unknown dialer waits until "approve" or "deny" is
// typed), answers every ping with a pong and prints its status lines.

#include "link/link_pairing.hpp"
#include "link/service/link_service.hpp"
#include "platform/net/interface_classifier.hpp"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

    // The pairing policy, then advertising.
    void start();
    // Handles every waiting event.
    void drainEvents();
    // One line typed on the terminal: "approve" or "deny" answers the dialer that
    // has waited longest.
    void handleInput(const std::string& line);

    // "pong from <name>"
    std::string pongText() const { return "pong from " + options_.name; }

private:
    void handle(const link::LinkEvent& event);

    std::shared_ptr<link::LinkService> service_;
    PhoneOptions options_;
    std::FILE* out_;
    std::FILE* err_;
    std::deque<link::LinkPeerID> awaitingApproval_;  // oldest first
};

}  // namespace orvane::tools
