#include "platform/crypto/x25519.hpp"

#include "platform/crypto/constant_time.hpp"
#include "platform/crypto/openssl_failure.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

namespace orvane::platform::crypto {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

[[noreturn]] void keyFailure(const char* what) { detail::throwOpenSslFailure(CryptoError::Kind::invalidKey, what); }

X25519RawKey checkedRaw(ByteView raw, const char* what) {
    if (raw.size() != X25519PrivateKey::size) {
        throw CryptoError(CryptoError::Kind::invalidKey,
                          std::string(what) + " must be 32 bytes, not " + std::to_string(raw.size()));
    }
    X25519RawKey out;
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
}

Pkey privatePkey(const X25519RawKey& raw) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key) keyFailure("X25519 private key refused");
    return key;
}

X25519PublicKey publicKeyOf(EVP_PKEY* key) {
    X25519RawKey raw;
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
        keyFailure("X25519 public key unavailable");
    }
    return X25519PublicKey(raw);
}

}  // namespace

X25519PublicKey X25519PublicKey::fromRaw(ByteView raw) {
    return X25519PublicKey(checkedRaw(raw, "an X25519 public key"));
}

X25519PrivateKey X25519PrivateKey::generate() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key) detail::throwOpenSslFailure(CryptoError::Kind::libraryFailure, "X25519 key generation failed");
    X25519RawKey raw;
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &length) != 1 || length != raw.size()) {
        detail::throwOpenSslFailure(CryptoError::Kind::libraryFailure, "X25519 key generation failed");
    }
    X25519PrivateKey out(raw, publicKeyOf(key.get()));
    OPENSSL_cleanse(raw.data(), raw.size());
    return out;
}

X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw) {
    auto bytes = checkedRaw(raw, "an X25519 private key");
    X25519PrivateKey out(bytes, publicKeyOf(privatePkey(bytes).get()));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

X25519PrivateKey::~X25519PrivateKey() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

bool X25519PrivateKey::operator==(const X25519PrivateKey& other) const {
    return constantTimeEqual(raw_, other.raw_);
}

SharedSecret X25519PrivateKey::sharedSecretFromKeyAgreement(const X25519PublicKey& peer) const {
    Pkey ours = privatePkey(raw_);
    const auto& peerRaw = peer.rawRepresentation();
    Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerRaw.data(), peerRaw.size()));
    if (!theirs) keyFailure("X25519 peer key refused");
    PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
    if (!ctx) detail::throwOpenSslFailure(CryptoError::Kind::libraryFailure, "X25519 agreement failed");
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) {
        keyFailure("X25519 peer key refused");
    }
    SharedSecret secret;
    std::size_t length = secret.size();
    // OpenSSL refuses an agreement whose result is all zeros: the peer key was
    // a low-order point, and the secret would be known to anyone.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
        OPENSSL_cleanse(secret.data(), secret.size());
        keyFailure("X25519 agreement refused the peer key");
    }
    return secret;
}

}  // namespace orvane::platform::crypto
