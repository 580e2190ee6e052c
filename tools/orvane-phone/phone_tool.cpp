#include "tools/orvane-phone/phone_tool.hpp"

#include "tools/orvane-link/tool_common.hpp"

#include "link/control_command.hpp"
#include "link/control_state.hpp"
#include "link/stream_config.hpp"

#include <fmt/format.h>
#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace orvane::tools {

namespace {

// DNS-SD instance names are one DNS label: at most 63 bytes.
constexpr std::size_t maxNameBytes = 63;


}  // namespace

const char* PhoneOptions::usage() {
    return "usage: orvane-phone [--name NAME] [--accept any|FINGERPRINT] [--trust-store FILE]\n"
           "                    [--classify IF=TYPE,...]\n"
           "Plays the phone: advertises NAME as _orvane._tcp, accepts dialers, answers every ping with a pong\n"
           "and prints its status lines. It takes camera controls (a simulated camera state) and, when a\n"
           "dialer sends a streamConfig, streams a moving HEVC test picture carrying a frame counter in that\n"
           "format.\n"
           "  --name NAME             the advertised name, also the name in its hello (default \"Orvane Phone\")\n"
           "  --accept any|FP         pair with any dialer (default) or only with the one whose key has the\n"
           "                          fingerprint FP (XXXX-XXXX-XXXX-XXXX, as orvane-link prints it)\n"
           "  --trust-store FILE      remember approved dialers in FILE (a JSON defaults file); an unknown\n"
           "                          dialer waits until you type approve or deny (the one waiting longest\n"
           "                          is answered first)\n"
           "  --classify IF=TYPE,...  fixed interface types instead of /sys/class/net, for tests; TYPE is\n"
           "                          wiredEthernet, wifi, loopback, cellular or other (unnamed: other)\n"
           "Runs until SIGINT or SIGTERM. Its key is made fresh for every run and stored nowhere.\n";
}

PhoneOptions PhoneOptions::parse(int argc, char** argv) {
    enum { name = 1000, accept, trustStore, classify, help };
    static const option longOptions[] = {
        {"name", required_argument, nullptr, name},
        {"accept", required_argument, nullptr, accept},
        {"trust-store", required_argument, nullptr, trustStore},
        {"classify", required_argument, nullptr, classify},
        {"help", no_argument, nullptr, help},
        {nullptr, 0, nullptr, 0},
    };
    PhoneOptions options;
    optind = 1;
    opterr = 0;
    for (;;) {
        const int longIndex = optind;
        const int c = getopt_long(argc, argv, ":", longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
            case name: {
                const std::string_view text = optarg;
                const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
                if (text.empty()) throw UsageError("--name needs a name");
                if (text.size() > maxNameBytes) {
                    throw UsageError(fmt::format("--name: at most {} bytes, DNS-SD's limit", maxNameBytes));
                }
                if (!link::isValidUtf8(bytes)) throw UsageError("--name: not UTF-8 text");
                options.name = text;
                break;
            }
            case accept: {
                const std::string_view text = optarg;
                if (text == "any") {
                    options.policy = link::LinkPairingPolicy::anyPeer();
                } else if (auto fingerprint = fingerprintText(text)) {
                    options.policy = link::LinkPairingPolicy::only(*fingerprint);
                } else {
                    throw UsageError(fmt::format(
                        "--accept: \"{}\" is neither any nor a fingerprint XXXX-XXXX-XXXX-XXXX", terminalText(text)));
                }
                break;
            }
            case trustStore:
                if (std::string_view(optarg).empty()) throw UsageError("--trust-store needs a file");
                options.trustStore = std::filesystem::path(optarg);
                break;
            case classify: options.classifier = parseClassifier(optarg); break;
            case help: options.help = true; break;
            default: {
                const char* given = longIndex < argc ? argv[longIndex] : "";
                throw UsageError(c == ':' ? fmt::format("{} needs a value", terminalText(given))
                                          : fmt::format("unknown option {}", terminalText(given)));
            }
        }
    }
    if (optind < argc) throw UsageError(fmt::format("unexpected argument \"{}\"", terminalText(argv[optind])));
    return options;
}

PhoneTool::PhoneTool(std::shared_ptr<link::LinkService> service, PhoneOptions options, std::FILE* out,
                     std::FILE* err)
    : service_(std::move(service)),
      options_(std::move(options)),
      out_(out),
      err_(err),
      camera_(std::make_unique<SyntheticCamera>([this](const link::LinkFrame& frame) { sendVideo(frame); },
                                                [this](const std::string& error) {
                                                    note("orvane-phone: the camera stopped: " + error);
                                                })) {}

PhoneTool::~PhoneTool() { camera_.reset(); }

void PhoneTool::stopCamera() { camera_->stop(); }

void PhoneTool::note(const std::string& line) {
    ::flockfile(err_);
    printLine(err_, line);
    ::funlockfile(err_);
}

void PhoneTool::sendVideo(const link::LinkFrame& frame) {
    std::lock_guard lock(videoMutex_);
    for (const auto id : viewers_) service_->send(frame, id);
}

void PhoneTool::forget(link::LinkPeerID id) {
    std::erase(subscribers_, id);
    bool nobodyWatches = false;
    {
        std::lock_guard lock(videoMutex_);
        nobodyWatches = std::erase(viewers_, id) > 0 && viewers_.empty();
    }
    if (nobodyWatches) camera_->stop();
}

void PhoneTool::start() {
    service_->setPairingPolicy(options_.policy, "");
    service_->advertise(options_.name);
}

void PhoneTool::drainEvents() {
    service_->events()->drain([this](const link::LinkEvent& event) { handle(event); });
}

void PhoneTool::handle(const link::LinkEvent& event) {
    using E = link::LinkEvent;
    approvals_.handle(event);
    if (const auto* state = event.get<E::State>()) {
        printLine(out_, terminalText(state->line));
    } else if (const auto* received = event.get<E::Received>()) {
        handleFrame(received->frame, received->id);
    } else if (const auto* established = event.get<E::SessionEstablished>()) {
        service_->send(link::controlCapableFrame(), established->id);
    } else if (const auto* disconnected = event.get<E::PeerDisconnected>()) {
        forget(disconnected->id);
    } else if (event.get<E::KeyframeNeeded>()) {
        // The send path dropped video; the next frame it passes is a keyframe.
        camera_->requestKeyframe();
    }
}

void PhoneTool::handleFrame(const link::LinkFrame& frame, link::LinkPeerID from) {
    using K = link::LinkFrame::Kind;
    const auto now = std::chrono::steady_clock::now();
    switch (frame.kind) {
        case K::ping: service_->send(link::LinkFrame(K::pong, pongText()), from); break;
        case K::streamConfig: {
            const auto config = link::StreamConfig::decode(frame.payload);
            if (!config) {
                note(fmt::format("orvane-phone: ignoring a malformed streamConfig from {}", from.description()));
                break;
            }
            try {
                camera_->configure(*config);
            } catch (const std::invalid_argument& e) {
                note(fmt::format("orvane-phone: ignoring the streamConfig from {}: {}", from.description(), e.what()));
                break;
            }
            {
                std::lock_guard lock(videoMutex_);
                if (std::find(viewers_.begin(), viewers_.end(), from) == viewers_.end()) viewers_.push_back(from);
            }
            printLine(out_, fmt::format("streaming {} to {}", config->title(), from.description()));
            break;
        }
        case K::controlSubscribe:
            if (std::find(subscribers_.begin(), subscribers_.end(), from) == subscribers_.end()) {
                subscribers_.push_back(from);
            }
            service_->send(link::controlStateFrame(controls_.state(now)), from);
            break;
        case K::controlCommand: {
            const auto command = link::controlCommand(frame);
            if (!command) break;  // malformed: nothing to do
            controls_.apply(*command, now);
            // The new state to every subscriber, and to the sender in any case.
            const auto state = link::controlStateFrame(controls_.state(now));
            for (const auto id : subscribers_) service_->send(state, id);
            if (std::find(subscribers_.begin(), subscribers_.end(), from) == subscribers_.end()) {
                service_->send(state, from);
            }
            break;
        }
        default: break;
    }
}

void PhoneTool::handleInput(const std::string& line) { approvals_.answer(line, *service_); }

}  // namespace orvane::tools
