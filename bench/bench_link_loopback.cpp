// Video over the link between two real OrvaneLinks (phone listener, desktop dialer) over
// loopback TCP and a private avahi-daemon, against raw AES-256-GCM sealing of the same
// bytes on one thread, measured in the same run with the two sides interleaved (short
// runs in turn, so a burst of load on the shared machine hits both alike).
//
// Prints "link/raw-seal 100KiB: <ratio>" (best of each side) and the ratio of the medians;
// the target is at least 0.5. Run it inside tests/platform/net/run-in-private-avahi.sh
// (scripts/bench does): the two services find each other over DNS-SD on lo.

#include "link/link_cipher.hpp"
#include "link/service/orvane_link.hpp"
#include "link/video_payloads.hpp"
#include "platform/crypto/symmetric_key.hpp"
#include "platform/oslog/logger.hpp"
#include "tools/orvane-link/tool_common.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t payloadSize = 100 * 1024;
constexpr int rounds = 7;
constexpr int framesPerRound = 400;
constexpr int window = 32;  // frames in flight between the phone's send and the desktop's event

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Frames per second sealing the kind byte and payload with one EVP context, for about `seconds`.
double rawSealRate(const Bytes& plaintext, double seconds) {
    const auto key = crypto::SymmetricKey::generate();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr);
    Bytes out(plaintext.size() + 28);
    std::uint64_t counter = 0;
    const auto t0 = Clock::now();
    std::int64_t done = 0;
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        const auto nonce = link::LinkCipher::nonce(counter++);
        int written = 0;
        std::copy(nonce.begin(), nonce.end(), out.begin());
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data());
        EVP_EncryptUpdate(ctx.get(), out.data() + 12, &written, plaintext.data(), int(plaintext.size()));
        EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + written, &written);
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size());
        ++done;
    }
    return double(done) / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Receiver {
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t frames = 0;
    std::optional<link::LinkPeerID> phone;  // the desktop's id for the phone, once established
    bool phoneEstablished = false;
};

}  // namespace

int main() {
    oslog::ScopedLogCapture quiet;
    Receiver received;
    tools::LinkHost desktopHost;
    tools::LinkHost phoneHost;
    std::shared_ptr<link::OrvaneLink> desktop;
    desktop = desktopHost.start(net::SysfsClassifier{}, link::LinkIdentity(), link::OrvaneLink::Role::dialer,
                                "bench desktop", nullptr, [&] {
                                    desktop->events()->drain([&](link::LinkEvent event) {
                                        std::lock_guard lock(received.mutex);
                                        if (auto* r = event.get<link::LinkEvent::Received>()) {
                                            if (r->frame.kind == link::LinkFrame::Kind::videoFrame) ++received.frames;
                                        } else if (auto* e = event.get<link::LinkEvent::SessionEstablished>()) {
                                            received.phone = e->id;
                                        }
                                        received.changed.notify_all();
                                    });
                                });
    std::shared_ptr<link::OrvaneLink> phone;
    phone = phoneHost.start(net::SysfsClassifier{}, link::LinkIdentity(), link::OrvaneLink::Role::listener,
                            "bench phone", nullptr, [&] {
                                phone->events()->drain([&](link::LinkEvent event) {
                                    if (event.get<link::LinkEvent::SessionEstablished>()) {
                                        std::lock_guard lock(received.mutex);
                                        received.phoneEstablished = true;
                                        received.changed.notify_all();
                                    }
                                });
                            });
    phone->advertise("bench phone");
    desktop->discover(link::LinkPath::auto_);
    {
        std::unique_lock lock(received.mutex);
        if (!received.changed.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return received.phone && received.phoneEstablished; })) {
            std::fprintf(stderr, "bench: the two links never established a session (is avahi-daemon running on lo?)\n");
            return 1;
        }
    }

    link::EncodedVideoFrame access;
    access.isKeyframe = true;  // never dropped by the send gate: every frame is counted
    access.ptsTimescale = 600;
    access.nalUnits.resize(payloadSize - link::EncodedVideoFrame::headerSize);
    for (std::size_t i = 0; i < access.nalUnits.size(); ++i) access.nalUnits[i] = std::uint8_t(i * 131 + 7);
    const Bytes encoded = access.encoded();
    Bytes plaintext{link::rawValue(link::LinkFrame::Kind::videoFrame)};
    plaintext.insert(plaintext.end(), encoded.begin(), encoded.end());

    // One round: framesPerRound frames from the phone, at most `window` ahead of the desktop.
    auto linkRound = [&]() -> double {
        std::int64_t base;
        {
            std::lock_guard lock(received.mutex);
            base = received.frames;
        }
        const auto t0 = Clock::now();
        for (int sent = 0; sent < framesPerRound; ++sent) {
            {
                std::unique_lock lock(received.mutex);
                if (!received.changed.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return received.frames - base > sent - window; }))
                    return 0;
            }
            phone->send(link::LinkFrame(link::LinkFrame::Kind::videoFrame, encoded));
        }
        std::unique_lock lock(received.mutex);
        if (!received.changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return received.frames - base >= framesPerRound; }))
            return 0;
        return framesPerRound / std::chrono::duration<double>(Clock::now() - t0).count();
    };

    linkRound();  // warm-up
    std::vector<double> raw, linked;
    for (int round = 0; round < rounds; ++round) {
        raw.push_back(rawSealRate(plaintext, 0.15));
        linked.push_back(linkRound());
        if (linked.back() == 0) {
            std::fprintf(stderr, "bench: frames went missing on the link\n");
            return 1;
        }
    }
    for (int round = 0; round < rounds; ++round)
        std::printf("round %d: raw seal %.0f frames/s, link %.0f frames/s (%.2f)\n", round, raw[std::size_t(round)],
                    linked[std::size_t(round)], linked[std::size_t(round)] / raw[std::size_t(round)]);
    const double bestRaw = *std::max_element(raw.begin(), raw.end());
    const double bestLink = *std::max_element(linked.begin(), linked.end());
    std::printf("link/raw-seal 100KiB: %.2f (best %.0f against %.0f frames/s; medians %.2f; target at least 0.5)\n",
                bestLink / bestRaw, bestLink, bestRaw, median(linked) / median(raw));
    phoneHost.stop();
    desktopHost.stop();
    return 0;
}
