#include "tools/orvane-link/link_probe.hpp"

#include "tools/orvane-link/tool_common.hpp"

#include <fmt/format.h>
#include <getopt.h>
#include <nlohmann/json.hpp>

namespace orvane::tools {

const char* ProbeOptions::usage() {
    return "usage: orvane-link [--path auto|usb|wifi] [--only NAME] [--send-text TEXT] [--send-stream-config WxH@FPS]\n"
           "                   [--classify IF=TYPE,...] [--trust-store FILE]\n"
           "Discovers phones advertising _orvane._tcp, dials one and prints every link event as one JSON line.\n"
           "  --path auto|usb|wifi    any interface (default), a wired (USB) interface, or Wi-Fi\n"
           "  --only NAME             dial only the phone advertised under exactly this name\n"
           "  --send-text TEXT        send TEXT in a ping frame to each phone once its session is established\n"
           "  --send-stream-config WxH@FPS\n"
           "                          then send this stream format (1280x720@30, say), which starts the\n"
           "                          phone's video\n"
           "  --classify IF=TYPE,...  fixed interface types instead of /sys/class/net, for tests; TYPE is\n"
           "                          wiredEthernet, wifi, loopback, cellular or other (unnamed: other)\n"
           "  --trust-store FILE      remember approved phones in FILE (a JSON defaults file); an unknown\n"
           "                          phone waits until you type approve or deny\n"
           "Runs until SIGINT or SIGTERM. Its key is made fresh for every run and stored nowhere.\n";
}

ProbeOptions ProbeOptions::parse(int argc, char** argv) {
    enum { path = 1000, only, sendText, sendStreamConfig, classify, trustStore, help };
    static const option longOptions[] = {
        {"path", required_argument, nullptr, path},
        {"only", required_argument, nullptr, only},
        {"send-text", required_argument, nullptr, sendText},
        {"send-stream-config", required_argument, nullptr, sendStreamConfig},
        {"classify", required_argument, nullptr, classify},
        {"trust-store", required_argument, nullptr, trustStore},
        {"help", no_argument, nullptr, help},
        {nullptr, 0, nullptr, 0},
    };
    ProbeOptions options;
    optind = 1;
    opterr = 0;
    for (;;) {
        const int longIndex = optind;
        const int c = getopt_long(argc, argv, ":", longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
            case path: {
                const auto parsed = link::linkPath(optarg);
                if (!parsed) {
                    throw UsageError(fmt::format("--path: \"{}\" is not auto, usb or wifi", terminalText(optarg)));
                }
                options.path = *parsed;
                break;
            }
            case only:
                if (std::string_view(optarg).empty()) throw UsageError("--only needs a phone's name");
                options.only = optarg;
                break;
            case sendText: options.sendText = optarg; break;
            case sendStreamConfig: options.streamConfig = parseStreamConfig(optarg); break;
            case classify: options.classifier = parseClassifier(optarg); break;
            case trustStore:
                if (std::string_view(optarg).empty()) throw UsageError("--trust-store needs a file");
                options.trustStore = std::filesystem::path(optarg);
                break;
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

link::StreamConfig parseStreamConfig(std::string_view text) {
    const auto refuse = [&] {
        return UsageError(fmt::format(
            "--send-stream-config: \"{}\" is not WxH@FPS with numbers above zero (1280x720@30, say)",
            terminalText(text)));
    };
    // One decimal field up to the separator (or the end), above zero and within 32 bits.
    const auto field = [&](std::string_view& rest, char separator) {
        const auto end = separator ? rest.find(separator) : rest.size();
        if (end == std::string_view::npos || end == 0 || end > 9) throw refuse();
        std::int32_t value = 0;
        for (const char c : rest.substr(0, end)) {
            if (c < '0' || c > '9') throw refuse();
            value = value * 10 + (c - '0');
        }
        if (value <= 0) throw refuse();
        rest.remove_prefix(separator ? end + 1 : end);
        return value;
    };
    std::string_view rest = text;
    link::StreamConfig config;
    config.width = field(rest, 'x');
    config.height = field(rest, '@');
    config.fps = field(rest, 0);
    return config;
}

LinkProbe::LinkProbe(std::shared_ptr<link::LinkService> service, ProbeOptions options, std::FILE* out,
                     std::FILE* err)
    : service_(std::move(service)), options_(std::move(options)), out_(out), approvals_("orvane-link", "phone", err) {}

void LinkProbe::start() {
    service_->setReceiveLivenessEnabled(true);
    if (options_.only) service_->setDialSelection(link::LinkDialSelection::only(*options_.only));
    service_->discover(options_.path);
}

void LinkProbe::drainEvents() {
    service_->events()->drain([this](const link::LinkEvent& event) { handle(event); });
}

void LinkProbe::handleInput(const std::string& line) { approvals_.answer(line, *service_); }

void LinkProbe::handle(const link::LinkEvent& event) {
    printLine(out_, link::toJson(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    approvals_.handle(event);
    if (const auto* established = event.get<link::LinkEvent::SessionEstablished>()) {
        if (options_.sendText) {
            service_->send(link::LinkFrame(link::LinkFrame::Kind::ping, *options_.sendText), established->id);
        }
        if (options_.streamConfig) service_->send(link::streamConfigFrame(*options_.streamConfig), established->id);
    }
}

}  // namespace orvane::tools
