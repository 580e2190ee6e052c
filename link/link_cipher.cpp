#include "link/link_cipher.hpp"

#include <algorithm>
#include <array>

namespace orvane::link {

LinkCipher::LinkCipher(LinkSessionKeys keys) : LinkCipher(std::move(keys), 0, std::nullopt) {}

LinkCipher::LinkCipher(LinkSessionKeys keys, std::uint64_t sendCounter, std::optional<std::uint64_t> highestReceived)
    : keys_(std::move(keys)),
      sendCounter_(sendCounter),
      highestReceived_(highestReceived),
      sealer_(std::make_shared<crypto::AesGcm>(keys_.send)),
      opener_(std::make_shared<crypto::AesGcm>(keys_.receive)) {}

crypto::AesGcm::Nonce LinkCipher::nonce(std::uint64_t counter) {
    crypto::AesGcm::Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

Bytes LinkCipher::seal(const LinkFrame& frame) {
    // The last counter sealed under is 2^64 - 2; the counter then rests at 2^64 - 1,
    // the mark of a spent cipher. Refuse rather than wrap back to 0, which would
    // reuse a nonce under the same key: every later seal refuses too.
    if (sendCounter_ > lastSendCounter) throw LinkCryptoError::sealFailed();
    const auto frameNonce = nonce(sendCounter_);
    ++sendCounter_;  // spent even if the encryption below fails

    // The kind byte goes in together with the start of the payload as one whole
    // AES block, so that the bulk of the payload is encrypted block-aligned:
    // a lone first byte would push every following block off the fast path.
    std::array<std::uint8_t, 16> head;
    head[0] = rawValue(frame.kind);
    const std::size_t headPayload = std::min(frame.payload.size(), head.size() - 1);
    std::copy_n(frame.payload.begin(), headPayload, head.begin() + 1);
    const ByteView rest = ByteView(frame.payload).subspan(headPayload);
    try {
        Bytes out(crypto::AesGcm::sealedSize(1 + frame.payload.size()));
        sealer_->sealInto(frameNonce, {ByteView(head.data(), 1 + headPayload), rest}, out);
        return out;
    } catch (const crypto::CryptoError&) {
        throw LinkCryptoError::sealFailed();
    }
}

LinkFrame LinkCipher::open(ByteView sealedPayload) {
    const auto plaintextSize = crypto::AesGcm::openedSize(sealedPayload.size());
    if (!plaintextSize) throw LinkCryptoError::openFailed();

    // Nonce bytes 0 to 3 are not looked at here; the tag covers them.
    std::uint64_t counter = 0;
    for (std::size_t i = 4; i < crypto::AesGcm::nonceSize; ++i) counter = counter << 8 | sealedPayload[i];
    // Checked before any decryption, so a replay costs no AES work.
    if (highestReceived_ && counter <= *highestReceived_) throw LinkCryptoError::replayedFrame();

    std::uint8_t kindByte = 0;
    Bytes payload(*plaintextSize == 0 ? 0 : *plaintextSize - 1);
    try {
        if (*plaintextSize == 0) {
            opener_->openInto(sealedPayload, {});
        } else {
            opener_->openInto(sealedPayload, {std::span<std::uint8_t>(&kindByte, 1), payload});
        }
    } catch (const crypto::CryptoError&) {
        throw LinkCryptoError::openFailed();
    }
    // An authentic box with nothing inside carries no frame.
    if (*plaintextSize == 0) throw LinkCryptoError::openFailed();

    highestReceived_ = counter;
    const auto kind = linkFrameKind(kindByte);
    if (!kind) throw LinkCryptoError::unknownInnerKind(kindByte);
    return LinkFrame(*kind, std::move(payload));
}

}  // namespace orvane::link
