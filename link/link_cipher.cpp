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
    Bytes out;
    out.reserve(crypto::AesGcm::sealedSize(1 + frame.payload.size()));
    out.resize(sealedHeadSize);
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    const auto sealed = sealInPlace(frame.kind, std::span<std::uint8_t>(out).subspan(sealedHeadSize));
    std::copy(sealed.head.begin(), sealed.head.end(), out.begin());
    out.insert(out.end(), sealed.tag.begin(), sealed.tag.end());
    return out;
}

LinkCipher::SealedInPlace LinkCipher::sealInPlace(LinkFrame::Kind kind, std::span<std::uint8_t> payload) {
    // The last counter sealed under is 2^64 - 2; the counter then rests at 2^64 - 1,
    // the mark of a spent cipher. Refuse rather than wrap back to 0, which would
    // reuse a nonce under the same key: every later seal refuses too.
    if (sendCounter_ > lastSendCounter) throw LinkCryptoError::sealFailed();
    const auto frameNonce = nonce(sendCounter_);
    ++sendCounter_;  // spent even if the encryption below fails

    // The kind byte goes in together with the start of the payload as one whole
    // AES block, so that the bulk of the payload is encrypted block-aligned:
    // a lone first byte would push every following block off the fast path.
    std::array<std::uint8_t, 16> block;
    block[0] = rawValue(kind);
    const std::size_t headPayload = std::min(payload.size(), block.size() - 1);
    std::copy_n(payload.begin(), headPayload, block.begin() + 1);
    SealedInPlace out;
    try {
        sealer_->beginSeal(frameNonce);
        sealer_->sealUpdate(ByteView(block.data(), 1 + headPayload), block.data());
        const auto rest = payload.subspan(headPayload);
        sealer_->sealUpdate(rest, rest.data());
        out.tag = sealer_->finishSeal();
    } catch (const crypto::CryptoError&) {
        throw LinkCryptoError::sealFailed();
    }
    std::copy_n(block.begin() + 1, headPayload, payload.begin());
    std::copy(frameNonce.begin(), frameNonce.end(), out.head.begin());
    out.head[crypto::AesGcm::nonceSize] = block[0];
    return out;
}

LinkFrame LinkCipher::open(ByteView sealedPayload) { return open(Bytes(sealedPayload.begin(), sealedPayload.end())); }

LinkFrame LinkCipher::open(Bytes&& box) {
    const auto plaintextSize = crypto::AesGcm::openedSize(box.size());
    if (!plaintextSize) throw LinkCryptoError::openFailed();

    // Nonce bytes 0 to 3 are not looked at here; the tag covers them.
    std::uint64_t counter = 0;
    for (std::size_t i = 4; i < crypto::AesGcm::nonceSize; ++i) counter = counter << 8 | box[i];
    // Checked before any decryption, so a replay costs no AES work.
    if (highestReceived_ && counter <= *highestReceived_) throw LinkCryptoError::replayedFrame();
    // An authentic box with nothing inside carries no frame, and neither does a
    // forged one: either way there is nothing to open.
    if (*plaintextSize == 0) throw LinkCryptoError::openFailed();

    crypto::AesGcm::Nonce frameNonce;
    std::copy_n(box.begin(), frameNonce.size(), frameNonce.begin());
    crypto::AesGcm::Tag tag;
    std::copy_n(box.end() - crypto::AesGcm::tagSize, tag.size(), tag.begin());

    // Plaintext byte i (the kind byte first) comes from box[nonceSize + i] and goes
    // to box[i - 1]: 13 bytes nearer the front, which no update may write over its
    // own input, so each piece passes through a small block that stays in cache.
    // The first piece is one whole AES block, as sealing arranges.
    const std::size_t total = *plaintextSize;
    const std::uint8_t* ciphertext = box.data() + crypto::AesGcm::nonceSize;
    std::array<std::uint8_t, 8192> scratch;
    std::uint8_t kindByte = 0;
    bool authentic = false;
    try {
        opener_->beginOpen(frameNonce);
        for (std::size_t at = 0; at < total;) {
            const std::size_t piece = std::min(total - at, at == 0 ? std::size_t{16} : scratch.size());
            opener_->openUpdate(ByteView(ciphertext + at, piece), scratch.data());
            if (at == 0) {
                kindByte = scratch[0];
                std::copy_n(scratch.begin() + 1, piece - 1, box.begin());
            } else {
                std::copy_n(scratch.begin(), piece, box.begin() + static_cast<std::ptrdiff_t>(at - 1));
            }
            at += piece;
        }
        authentic = opener_->finishOpen(tag);
    } catch (const crypto::CryptoError&) {
        authentic = false;
    }
    if (!authentic) {
        std::fill(box.begin(), box.end(), std::uint8_t{0});
        throw LinkCryptoError::openFailed();
    }

    highestReceived_ = counter;
    const auto kind = linkFrameKind(kindByte);
    if (!kind) throw LinkCryptoError::unknownInnerKind(kindByte);
    box.resize(total - 1);
    return LinkFrame(*kind, std::move(box));
}

}  // namespace orvane::link
