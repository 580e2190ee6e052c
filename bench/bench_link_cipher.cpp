// Sealing a frame for the link against bare AES-256-GCM from OpenSSL on the same
// bytes, measured in the same run. Prints "seal/raw <size>: <ratio>" for inner
// payloads of 16 KiB (video-sized, the target is at least 0.9) and 1 KiB.
//
// The baseline is the least a sealed frame costs: one EVP context with the key
// schedule set up once, a new counter nonce per box, the plaintext (kind byte
// and payload) encrypted into a buffer reused across boxes, and the tag.

#include "link/link_cipher.hpp"
#include "link/link_crypto.hpp"
#include "link/link_frame.hpp"
#include "platform/crypto/aes_gcm.hpp"
#include "platform/crypto/symmetric_key.hpp"

#include "bench/ratio_reporter.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace orvane;
using namespace orvane::link;

// Short repetitions, of which the fastest counts: on a busy machine the least
// disturbed run is the truest measure of each side.
constexpr double minSeconds = 0.1;
constexpr int repetitions = 5;

const crypto::SymmetricKey& sendKey() {
    static const crypto::SymmetricKey key = crypto::SymmetricKey::generate();
    return key;
}

Bytes payloadOf(std::size_t size) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return payload;
}

void sealFrames(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    LinkCipher cipher(LinkSessionKeys{sendKey(), crypto::SymmetricKey::generate()});
    const LinkFrame frame(LinkFrame::Kind::videoFrame, payloadOf(size));
    for (auto _ : state) {
        Bytes sealed = cipher.seal(frame);
        benchmark::DoNotOptimize(sealed.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (size + 1)));
}

void rawAesGcm(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Bytes plaintext{rawValue(LinkFrame::Kind::videoFrame)};
    const Bytes payload = payloadOf(size);
    plaintext.insert(plaintext.end(), payload.begin(), payload.end());
    Bytes out(crypto::AesGcm::sealedSize(plaintext.size()));

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, sendKey().bytes().data(), nullptr) != 1) {
        state.SkipWithError("EVP AES-256-GCM unavailable");
        return;
    }
    std::uint64_t counter = 0;
    for (auto _ : state) {
        const auto nonce = LinkCipher::nonce(counter++);
        int written = 0;
        std::copy(nonce.begin(), nonce.end(), out.begin());
        if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
            EVP_EncryptUpdate(ctx.get(), out.data() + 12, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + written, &written) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size()) != 1) {
            state.SkipWithError("EVP AES-256-GCM failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}


}  // namespace

int main(int argc, char** argv) {
    for (long size : {16 * 1024L, 1024L}) {
        // Alternating raw and sealed runs of the same size, so that drifts of the
        // clock frequency reach both sides alike.
        benchmark::RegisterBenchmark("raw", rawAesGcm)->Arg(size)->MinTime(minSeconds)->Repetitions(repetitions);
        benchmark::RegisterBenchmark("seal", sealFrames)->Arg(size)->MinTime(minSeconds)->Repetitions(repetitions);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    orvane::bench::RatioReporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    int status = 0;
    for (const auto& [size, label] : {std::pair{"16384", "16KiB"}, std::pair{"1024", "1KiB"}}) {
        const auto raw = reporter.best.find(std::string("raw/") + size);
        const auto seal = reporter.best.find(std::string("seal/") + size);
        if (raw == reporter.best.end() || seal == reporter.best.end() || raw->second <= 0) {
            std::printf("seal/raw %s: unmeasured\n", label);
            status = 1;
            continue;
        }
        std::printf("seal/raw %s: %.2f\n", label, seal->second / raw->second);
    }
    return status;
}
