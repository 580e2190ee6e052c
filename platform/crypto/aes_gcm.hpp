#pragma once
// AES-256-GCM with a caller-chosen 12-byte nonce and a 16-byte tag, in the
// "combined" form: nonce ‖ ciphertext ‖ tag. No additional authenticated data.
//
// One AesGcm holds one key and keeps its OpenSSL cipher contexts (the key
// schedule is set up once, on first use of each direction), so sealing and
// opening into caller buffers allocate nothing. An object is not thread safe;
// copies are independent and share nothing but the key.

#include "platform/bytes.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/symmetric_key.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

struct evp_cipher_ctx_st;

namespace orvane::platform::crypto {

class AesGcm {
public:
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;
    static constexpr std::size_t overhead = nonceSize + tagSize;
    using Nonce = std::array<std::uint8_t, nonceSize>;

    static constexpr std::size_t sealedSize(std::size_t plaintextSize) { return plaintextSize + overhead; }
    // The plaintext size inside a combined box of this size; absent when the box
    // is too short to hold a nonce and a tag.
    static constexpr std::optional<std::size_t> openedSize(std::size_t combinedSize) {
        if (combinedSize < overhead) return std::nullopt;
        return combinedSize - overhead;
    }

    explicit AesGcm(const SymmetricKey& key);
    AesGcm(const AesGcm& other);
    AesGcm& operator=(const AesGcm& other);
    AesGcm(AesGcm&&) noexcept;
    AesGcm& operator=(AesGcm&&) noexcept;
    ~AesGcm();

    const SymmetricKey& key() const { return key_; }

    // Seals the concatenation of the pieces and writes the combined form to the
    // front of `out`; returns the number of bytes written, sealedSize(total).
    // `out` must hold at least that many bytes (else invalidArgument) and must
    // not overlap the plaintext.
    std::size_t sealInto(const Nonce& nonce, std::initializer_list<ByteView> plaintext, std::span<std::uint8_t> out);
    Bytes seal(const Nonce& nonce, ByteView plaintext);

    // Opens a combined box into the pieces, filled in order; together they must
    // hold exactly openedSize(combined.size()) bytes (else invalidArgument). A
    // box too short to hold nonce and tag, or whose tag does not verify, throws
    // authenticationFailed and leaves the pieces zeroed.
    void openInto(ByteView combined, std::initializer_list<std::span<std::uint8_t>> plaintext);
    Bytes open(ByteView combined);

    // One box in steps, for callers that place the bytes themselves (in place, or
    // shifted): begin with the nonce, any number of updates in order, then finish.
    // An update's output may be its input exactly, but must not overlap it otherwise.
    // A begin abandons a box left unfinished.
    using Tag = std::array<std::uint8_t, tagSize>;
    void beginSeal(const Nonce& nonce);
    void sealUpdate(ByteView in, std::uint8_t* out);
    Tag finishSeal();
    void beginOpen(const Nonce& nonce);
    void openUpdate(ByteView in, std::uint8_t* out);
    // False when the tag does not verify: everything the updates wrote must then be
    // wiped by the caller.
    bool finishOpen(const Tag& tag);

    // Same key.
    bool operator==(const AesGcm& other) const { return key_ == other.key_; }

private:
    struct ContextFree {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    using Context = std::unique_ptr<evp_cipher_ctx_st, ContextFree>;

    evp_cipher_ctx_st* context(Context& slot, bool encrypt);

    SymmetricKey key_;
    Context encrypt_;
    Context decrypt_;
};

}  // namespace orvane::platform::crypto

namespace orvane {
namespace crypto = platform::crypto;
}
