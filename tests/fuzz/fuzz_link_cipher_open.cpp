// Opens arbitrary sealed payloads with a cipher whose receive key comes from the
// input's first 32 bytes. The rest is a series of records, each either a raw
// payload to open or a plaintext that is sealed under the receive key (so that
// authentic, replayed, tampered and unknown-kind frames are all reached) and
// then opened. Whatever happens, a failed open other than an unknown inner kind
// leaves the cipher unchanged, the highest received counter only rises, and an
// untampered authentic frame opens to what was sealed.
#include "link/link_cipher.hpp"
#include "link/link_crypto.hpp"
#include "platform/crypto/aes_gcm.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    using namespace orvane::link;
    if (size < 32) return 0;
    const auto receiveKey = crypto::SymmetricKey::fromBytes(ByteView(data, 32));
    Bytes otherKey(data, data + 32);
    otherKey[0] ^= 0xFF;
    LinkCipher cipher(LinkSessionKeys{crypto::SymmetricKey::fromBytes(otherKey), receiveKey});
    crypto::AesGcm sealer(receiveKey);

    // Record: op, counter, length, then `length` bytes (fewer at the end of the input).
    ByteView rest(data + 32, size - 32);
    while (rest.size() >= 3) {
        const std::uint8_t op = rest[0];
        const std::uint64_t counter = rest[1];
        const std::size_t length = std::min<std::size_t>(rest[2], rest.size() - 3);
        const ByteView body = rest.subspan(3, length);
        rest = rest.subspan(3 + length);

        const bool sealHere = op & 1;
        const bool tamper = op & 2;
        Bytes box;
        if (sealHere) {
            box = sealer.seal(LinkCipher::nonce(counter), body);
            if (tamper) box[op % box.size()] ^= static_cast<std::uint8_t>(1u << (op >> 5));
        } else {
            box.assign(body.begin(), body.end());
        }

        const LinkCipher before = cipher;
        try {
            const LinkFrame frame = cipher.open(box);
            if (!cipher.highestReceived() || (before.highestReceived() && *cipher.highestReceived() <= *before.highestReceived())) {
                __builtin_trap();
            }
            if (sealHere && !tamper) {
                if (body.empty() || rawValue(frame.kind) != body[0] || *cipher.highestReceived() != counter) __builtin_trap();
                if (!std::equal(frame.payload.begin(), frame.payload.end(), body.begin() + 1, body.end())) __builtin_trap();
            }
        } catch (const LinkCryptoError& error) {
            if (error.errorCase() == LinkCryptoError::Case::unknownInnerKind) {
                if (!cipher.highestReceived() || linkFrameKind(error.innerKindByte())) __builtin_trap();
                if (before.highestReceived() && *cipher.highestReceived() <= *before.highestReceived()) __builtin_trap();
            } else if (!(cipher == before)) {
                __builtin_trap();
            }
            // An authentic, untampered, non-empty frame fails only as a replay or an unknown kind.
            if (sealHere && !tamper && !body.empty() && error.errorCase() == LinkCryptoError::Case::openFailed) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
