// orvane-phone's terminal input, arbitrary bytes in arbitrary chunks, interleaved
// with the link events that open and close approval requests and with pings.
// Lines stay bounded and unbroken; "approve" and "deny" only ever answer a dialer
// that waits, each at most once; every ping is answered with a pong to its sender.

#include "link/service/link_service.hpp"
#include "tools/orvane-link/tool_common.hpp"
#include "tools/orvane-phone/phone_tool.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

using namespace orvane;

namespace {

class RecordingService final : public link::LinkService {
public:
    std::shared_ptr<link::LinkEventStream> events() const override { return events_; }
    const std::string& fingerprint() const override { return fingerprint_; }
    void advertise(std::string) override {}
    void refreshAdvertising() override {}
    void discover(link::LinkPath) override {}
    void setReceiveLivenessEnabled(bool) override {}
    void setDialSelection(link::LinkDialSelection) override {}
    void send(link::LinkFrame) override { std::abort(); }  // the phone only answers one peer
    void send(link::LinkFrame frame, link::LinkPeerID to) override { sent.push_back({to.rawValue, frame}); }
    void stop() override {}
    void approvePendingPeer(link::LinkPeerID id) override { answered.push_back(id.rawValue); }
    void denyPendingPeer(link::LinkPeerID id) override { answered.push_back(id.rawValue); }
    void setPairingPolicy(link::LinkPairingPolicy, std::string) override {}
    void forgetAllPeers() override {}

    struct Sent {
        std::uint64_t to;
        link::LinkFrame frame;
    };
    std::vector<std::uint64_t> answered;
    std::vector<Sent> sent;

private:
    std::shared_ptr<link::LinkEventStream> events_ = std::make_shared<link::LinkEventStream>();
    std::string fingerprint_ = "0000-0000-0000-0000";
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* devNull = std::fopen("/dev/null", "w");
    auto service = std::make_shared<RecordingService>();
    tools::PhoneTool phone(service, tools::PhoneOptions{}, devNull, devNull);
    tools::LineReader reader;
    std::set<std::uint64_t> waiting;  // the dialers the phone was asked about and that still wait
    std::uint64_t lastId = 0;

    const auto type = [&](const std::string& line) {
        check(line.size() <= tools::LineReader::maxLineBytes && line.find('\n') == std::string::npos);
        const auto before = service->answered.size();
        phone.handleInput(line);
        for (auto i = before; i < service->answered.size(); ++i) {
            check(waiting.erase(service->answered[i]) == 1);
        }
    };
    const auto deliver = [&](link::LinkEvent event) {
        service->events()->yield(std::move(event));
        phone.drainEvents();
    };
    const auto someId = [&](std::uint8_t b) { return link::LinkPeerID(lastId == 0 ? 1 : 1 + b % lastId); };

    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t op = data[i++];
        const std::uint8_t arg = i < size ? data[i] : 0;
        switch (op % 5) {
            case 0: {  // a new dialer proved a key nobody trusts yet
                const link::LinkPeerID id(++lastId);
                waiting.insert(id.rawValue);
                deliver(link::LinkEvent::approvalRequired(id, {Bytes(32, arg), "dialer"}));
                break;
            }
            case 1: {
                const auto id = someId(arg);
                waiting.erase(id.rawValue);
                deliver(link::LinkEvent::peerDisconnected(id, "closed by peer"));
                ++i;
                break;
            }
            case 2: {
                const auto id = someId(arg);
                waiting.erase(id.rawValue);
                deliver(link::LinkEvent::sessionEstablished(id, "dialer"));
                ++i;
                break;
            }
            case 3: {
                const auto id = someId(arg);
                const auto before = service->sent.size();
                deliver(link::LinkEvent::received(id, link::LinkFrame(link::LinkFrame::Kind::ping, "liveness")));
                check(service->sent.size() == before + 1 && service->sent.back().to == id.rawValue &&
                      service->sent.back().frame == link::LinkFrame(link::LinkFrame::Kind::pong, phone.pongText()));
                ++i;
                break;
            }
            default: {  // a chunk of typed input
                const std::size_t length = std::min<std::size_t>(arg, size - std::min(size, i + 1));
                const std::string_view chunk(reinterpret_cast<const char*>(data) + i + 1, length);
                for (const auto& line : reader.push(chunk)) type(line);
                i += 1 + length;
                break;
            }
        }
    }
    if (auto last = reader.finish()) type(*last);
    return 0;
}
