#pragma once
// One connection's sealer and opener of frames. Every frame but the hello
// travels as the AES-256-GCM box of its kind byte and payload, with a counter
// nonce; a frame whose counter is not above every counter accepted before is
// refused as a replay.
//
// Sealed payload: nonce (12: four zero bytes, then the counter big-endian),
// ciphertext of kind byte + payload, tag (16). No additional authenticated data.

#include "link/link_crypto.hpp"
#include "link/link_frame.hpp"
#include "platform/crypto/aes_gcm.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>

namespace orvane::link {

class LinkCipher {
public:
    // The last counter a frame is sealed under. Once it is spent, seal throws
    // sealFailed and leaves the counter where it is: the counter never wraps
    // back to 0, so no nonce is used twice under one key.
    static constexpr std::uint64_t lastSendCounter = std::numeric_limits<std::uint64_t>::max() - 1;

    explicit LinkCipher(LinkSessionKeys keys);
    // A cipher in a given state: the counter of the next frame to seal and the
    // highest counter accepted so far.
    LinkCipher(LinkSessionKeys keys, std::uint64_t sendCounter, std::optional<std::uint64_t> highestReceived);

    static crypto::AesGcm::Nonce nonce(std::uint64_t counter);

    // The sealed payload of the frame, under the send key and the current
    // counter. The counter is spent even when encryption fails. Throws
    // LinkCryptoError (sealFailed).
    Bytes seal(const LinkFrame& frame);

    // The bytes of a sealed payload before the payload's own: the nonce and the
    // encrypted kind byte.
    static constexpr std::size_t sealedHeadSize = crypto::AesGcm::nonceSize + 1;
    // A sealed payload whose middle is the caller's payload, encrypted where it
    // lies: head, payload, tag back to back are the bytes seal() gives.
    struct SealedInPlace {
        std::array<std::uint8_t, sealedHeadSize> head;
        crypto::AesGcm::Tag tag;
    };
    // Seals a frame of this kind whose payload is encrypted in place; otherwise as
    // seal(). Nothing is copied or allocated.
    SealedInPlace sealInPlace(LinkFrame::Kind kind, std::span<std::uint8_t> payload);

    // The frame inside a sealed payload. Throws LinkCryptoError: openFailed for
    // fewer than 28 bytes, a box that does not authenticate under the receive key
    // or an empty plaintext; replayedFrame, before any decryption, for a counter
    // not above the highest accepted; unknownInnerKind for an authentic frame
    // whose kind byte is unknown (that frame still counts as received). Every
    // other failure leaves the cipher unchanged.
    LinkFrame open(ByteView sealedPayload);
    // The same, opened in place: the returned frame's payload is the buffer of the
    // sealed payload, the plaintext moved to its front and nonce and tag cut off,
    // so nothing is allocated. On any failure the buffer's contents are undefined
    // (never plaintext that did not authenticate).
    LinkFrame open(Bytes&& sealedPayload);

    const LinkSessionKeys& keys() const { return keys_; }
    std::uint64_t sendCounter() const { return sendCounter_; }
    std::optional<std::uint64_t> highestReceived() const { return highestReceived_; }

    // Same keys and counters.
    bool operator==(const LinkCipher& other) const {
        return keys_ == other.keys_ && sendCounter_ == other.sendCounter_ &&
               highestReceived_ == other.highestReceived_;
    }

private:
    LinkSessionKeys keys_;
    std::uint64_t sendCounter_ = 0;
    std::optional<std::uint64_t> highestReceived_;
    // The service reads a peer's slot, changes its copy and writes it back for
    // every frame; sharing the keyed contexts keeps such copies from setting up
    // OpenSSL again each time. Every seal and open starts from its own nonce, so
    // copies stay independent as long as they are used on one thread, as a
    // slot's cipher always is.
    std::shared_ptr<crypto::AesGcm> sealer_;
    std::shared_ptr<crypto::AesGcm> opener_;
};

}  // namespace orvane::link
